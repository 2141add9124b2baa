#pragma once
// What the volume commands remember between calls: the RAAT circuit breaker and re-probe
// cool-down instants, and the latest requested volume per renderer with the pending task that
// will apply it. The program keeps one, in its transport runtime.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "transport/transport_tasks.hpp"

namespace corvane::commands {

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

// Volume sets within the debounce window collapse to the last one.
struct VolumeCoalescing {
  std::mutex targets_mutex;
  std::map<std::string, std::uint8_t, std::less<>> targets;  // guarded by targets_mutex
  std::mutex pending_mutex;
  std::map<std::string, transport_tasks::TaskHandle, std::less<>> pending;  // guarded by pending_mutex
};

struct VolumeCommandState {
  // Renderers whose RAAT road failed lately: the breaker stands while younger than its window.
  InstantRecord raat_dead;
  // Roon Ready renderers whose RAAT port was re-probed lately.
  InstantRecord raat_probe_cooldown;
  VolumeCoalescing coalescing;
};

}  // namespace corvane::commands
