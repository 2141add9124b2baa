#pragma once
// Watches SSDP scans and, after a run of empty ones, tells the web view once: the usual cause
// is a stale copy of the application holding the discovery sockets, not an empty network.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/poison_mutex.hpp"
#include "ipc/events.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::proxy {
class BoundPort;
class LanAddress;
}

namespace corvane::discovery_health {

inline constexpr std::uint32_t kZeroResponseThreshold = 5;

// One program's run of empty scans. Safe from any thread (the discovery cycle counts, a
// recovery command resets).
class EmptyScanWatch {
 public:
  // `location_count`: unique LOCATION URLs one scan collected. Answers the run of empty scans
  // when this scan made it reach or pass the threshold.
  std::optional<std::uint32_t> record_ssdp_scan_response_count(std::size_t location_count);

  // Logs and emits "corvane://discovery-degraded" once per run of empty scans; nothing
  // without a streak. Its network facts are `lan_address`'s.
  void maybe_emit_discovery_degraded(events::CorvaneEventEmitter& emitter, proxy::LanAddress& lan_address,
                                     const proxy::BoundPort& bound, std::optional<std::uint32_t> streak);

  // Re-arms: the count goes to 0 and the event may be raised again.
  void reset_discovery_health();

 private:
  void clear_degraded_emitted();

  std::atomic<std::uint32_t> consecutive_zero_responses_{0};
  // Whether this run of empty scans was already told.
  PoisonMutex<bool> degraded_emitted_{false};
};

// The watch the shared state keeps for its life.
EmptyScanWatch& empty_scan_watch_of(const app_state_lock::AppStateLock& state);

}  // namespace corvane::discovery_health
