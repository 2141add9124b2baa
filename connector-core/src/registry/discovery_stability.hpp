#pragma once
// Per-renderer bookkeeping of flapping (appearing and disappearing again and again), the
// growing probe back-off it earns, why its last keepalive probe failed, and the unseen grace
// that the maker's own renderers get before a missed one is dropped. Passive: it starts no
// task and sends nothing. The tables live in memory for the life of their owner, the shared state.

#include <chrono>
#include <deque>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/poison_mutex.hpp"
#include "common/time.hpp"
#include "model/device_profile.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::discovery_stability {

inline constexpr std::chrono::seconds kTransitionWindow{600};
inline constexpr std::uint32_t kUnstableFlapCycles = 4;
inline constexpr std::uint32_t kMaxBackoffLevel = 6;
inline constexpr std::chrono::seconds kUnseenGrace{90};
inline constexpr std::string_view kDiscoveryHint =
    "Power-cycle the device and confirm it is on the same network as this computer.";

// "connection_refused", "timeout", "connection_reset", "dns_failure", "missing_location",
// "http_error" or "network_error".
std::string_view classify_probe_failure(std::string_view error_text);

// "{ip}@{id}", each trimmed of surrounding white space.
std::string unseen_key(std::string_view ip, std::string_view renderer_id);

// The records of one program's renderers. Every member is safe from any thread (discovery
// workers, keepalive monitors, the renderer-list emission): each table guards itself.
class DiscoveryStability {
 public:
  // Records a finding for each id new since the previous emitted list and a loss for each id
  // gone from it.
  void record_emitted_list(const std::unordered_set<std::string>& renderer_ids,
                           const time::Clock& clock = time::system_clock());

  // The renderer appeared in / disappeared from the emitted renderer list.
  void record_device_found(std::string_view renderer_id, const time::Clock& clock = time::system_clock());
  void record_device_lost(std::string_view renderer_id, const time::Clock& clock = time::system_clock());

  bool is_unstable(std::string_view renderer_id);
  bool is_in_backoff(std::string_view renderer_id, const time::Clock& clock = time::system_clock());
  // Only addresses published by log_backoff_summary are ever in back-off.
  bool is_ip_in_backoff(std::string_view ip, const time::Clock& clock = time::system_clock());

  void record_probe_failure(std::string_view renderer_id, std::string_view error_text);
  // Steps the back-off down one level (stable again from level 1) and forgets the failure kind.
  void clear_probe_success(std::string_view renderer_id);

  // Publishes the renderer's back-off for its address and writes, at most once a minute per
  // renderer, the unstable warning and its diagnostic event.
  void log_backoff_summary(std::string_view renderer_id, std::string_view display_name, std::string_view ip,
                           const time::Clock& clock = time::system_clock());

  // (unstable, failure kind): the kind only for an unstable renderer with a recorded failure.
  std::pair<bool, std::optional<std::string>> snapshot_for_renderer(std::string_view renderer_id);

  // Keeps the first miss: a second mark does not move it.
  void mark_renderer_unseen(std::string_view key, const time::Clock& clock = time::system_clock());
  void clear_renderer_unseen(std::string_view key);
  // Other makers' renderers may be dropped at once; the maker's own (told by the record's
  // `profile`) after 90 seconds unseen.
  bool unseen_grace_elapsed(std::string_view key, const device_profile::DeviceProfile& profile,
                            const time::Clock& clock = time::system_clock());

 private:
  enum class Transition { Found, Lost };

  struct DeviceStability {
    std::deque<std::pair<time::SteadyTime, Transition>> transitions;
    std::string last_failure_kind;
    std::optional<time::SteadyTime> backoff_until;
    std::optional<time::SteadyTime> last_summary_at;
    std::uint32_t flap_cycles = 0;
    std::uint32_t backoff_level = 0;
    bool unstable = false;
  };

  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  template <typename Value>
  using TextMap = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;
  using StabilityTable = PoisonMutex<TextMap<DeviceStability>>;
  using InstantTable = PoisonMutex<TextMap<time::SteadyTime>>;

  StabilityTable::Guard lock_stability();
  static DeviceStability& record_for(TextMap<DeviceStability>& table, std::string_view renderer_id);
  static std::uint32_t count_flap_cycles(const std::deque<std::pair<time::SteadyTime, Transition>>& transitions);
  void record_transition(std::string_view renderer_id, Transition transition, const time::Clock& clock);

  StabilityTable stability_;
  // Back-off end per address, published by log_backoff_summary.
  InstantTable ip_backoff_until_;
  // When each "{ip}@{id}" was first missed.
  InstantTable unseen_since_;
  // The ids of the list sent by the previous full emission.
  PoisonMutex<std::unordered_set<std::string>> previous_list_ids_;
};

// The records the shared state keeps for its life.
DiscoveryStability& stability_of(const app_state_lock::AppStateLock& state);

}  // namespace corvane::discovery_stability
