#pragma once
// The RAAT volume road of a renderer that speaks RAAT beside UPnP: behind a 30 s circuit
// breaker, with the device's port re-discovered after a connection-level failure, and a Roon
// Ready renderer without a known port re-probed at most once per breaker window. Blocking.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "model/renderer.hpp"
#include "registry/raat_code_signing.hpp"

namespace corvane::raat {

class RaatControl;

inline constexpr std::chrono::seconds kRaatBreakerWindow{30};

// The monotonic instant something last happened, per renderer.
struct InstantRecord {
  using Clock = std::chrono::steady_clock;

  std::mutex mutex;
  std::map<std::string, Clock::time_point, std::less<>> instants;  // guarded by mutex

  bool younger_than(std::string_view id, std::chrono::seconds window) {
    std::lock_guard lock(mutex);
    const auto found = instants.find(id);
    return found != instants.end() && std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - found->second) < window;
  }
  void stamp(std::string_view id) {
    std::lock_guard lock(mutex);
    instants.insert_or_assign(std::string(id), Clock::now());
  }
  void remove(std::string_view id) {
    std::lock_guard lock(mutex);
    if (const auto found = instants.find(id); found != instants.end()) instants.erase(found);
  }
};

// What the road remembers between calls; the program keeps one, with its volume commands.
struct RaatVolumeBreakers {
  // Renderers whose RAAT road failed lately: the breaker stands while younger than its window.
  InstantRecord dead;
  // Roon Ready renderers whose RAAT port was re-probed lately.
  InstantRecord probe_cooldown;

  bool active(std::string_view renderer_id) { return dead.younger_than(renderer_id, kRaatBreakerWindow); }
};

// One call's parts. `raat` null is a program without the client: its calls answer
// kRaatControlUnavailable and no port is found. `note_port` records the port found (nothing:
// none answers) on the renderer's record; `probed` marks the record re-probed.
struct RaatVolumeCall {
  RaatControl* raat;
  const raat_code_signing::SharedCodeSigningRecords& signing;
  RaatVolumeBreakers& breakers;
  std::function<void(std::optional<std::uint16_t> port, bool probed)> note_port;
};

// The read of a renderer with a RAAT port: its volume, or the error to give up on; nothing when
// the UPnP road should answer instead.
std::optional<Result<std::uint8_t>> read_volume_road(const RaatVolumeCall& call, const renderer::Renderer& renderer);

// The set: its outcome, or nothing when UPnP should be tried.
std::optional<Status> set_volume_road(const RaatVolumeCall& call, const renderer::Renderer& renderer,
                                      std::uint8_t volume);

}  // namespace corvane::raat
