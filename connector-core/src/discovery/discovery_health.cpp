#include "discovery/discovery_health.hpp"

#include <atomic>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/poison_mutex.hpp"
#include "logging/diagnostic_log.hpp"
#include "discovery/discovery_health_degrade.hpp"
#include "logging/logging.hpp"
#include "state/app_state_lock.hpp"

namespace corvane::discovery_health {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::discovery_health";

}  // namespace

EmptyScanWatch& empty_scan_watch_of(const app_state_lock::AppStateLock& state) {
  return state.part<EmptyScanWatch>();
}

void EmptyScanWatch::clear_degraded_emitted() {
  auto emitted = degraded_emitted_.lock();
  if (emitted.was_poisoned()) return;
  *emitted = false;
}

std::optional<std::uint32_t> EmptyScanWatch::record_ssdp_scan_response_count(std::size_t location_count) {
  if (location_count == 0) {
    const std::uint32_t streak = consecutive_zero_responses_.fetch_add(1) + 1;
    if (streak >= kZeroResponseThreshold) return streak;
    return std::nullopt;
  }
  consecutive_zero_responses_.store(0);
  clear_degraded_emitted();
  return std::nullopt;
}

void EmptyScanWatch::maybe_emit_discovery_degraded(events::CorvaneEventEmitter& emitter, proxy::LanAddress& lan_address,
                                                   const proxy::BoundPort& bound, std::optional<std::uint32_t> streak) {
  if (!streak) return;
  {
    auto emitted = degraded_emitted_.lock();
    // Through a poisoned lock the flag can be neither read nor set: every streak emits.
    if (!emitted.was_poisoned()) {
      if (*emitted) return;
      *emitted = true;
    }
  }
  CORVANE_LOG_ERROR(kTarget,
                    "[DiscoveryHealth] {} consecutive zero-response SSDP scans — likely stale instance or broken "
                    "discovery listeners",
                    *streak);
  diagnostic_log::log("warn", "DiscoveryHealth", "consecutive zero-response SSDP scans",
                      discovery_health_degrade::discovery_degraded_diagnostic_log(*streak, lan_address, bound));
  try {
    emitter.emit_discovery_degraded(
        discovery_health_degrade::discovery_degraded_event_payload(*streak, lan_address, bound));
  } catch (const std::exception&) {
    // The logs already tell the story; a web view that cannot be reached changes nothing here.
  }
}

void EmptyScanWatch::reset_discovery_health() {
  consecutive_zero_responses_.store(0);
  clear_degraded_emitted();
}

}  // namespace corvane::discovery_health
