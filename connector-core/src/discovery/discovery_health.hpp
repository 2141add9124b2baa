#pragma once
// Watches SSDP scans and, after a run of empty ones, tells the web view once: the usual cause
// is a stale copy of the application holding the discovery sockets, not an empty network.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "ipc/events.hpp"

namespace corvane::discovery_health {

inline constexpr std::uint32_t kZeroResponseThreshold = 5;

// `location_count`: unique LOCATION URLs one scan collected. Answers the run of empty scans
// when this scan made it reach or pass the threshold.
std::optional<std::uint32_t> record_ssdp_scan_response_count(std::size_t location_count);

// Logs and emits "corvane://discovery-degraded" once per run of empty scans; nothing
// without a streak.
void maybe_emit_discovery_degraded(events::CorvaneEventEmitter& emitter,
                                   std::optional<std::uint32_t> streak);

// Re-arms: the count goes to 0 and the event may be raised again.
void reset_discovery_health();

}  // namespace corvane::discovery_health
