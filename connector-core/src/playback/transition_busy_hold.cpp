#include "playback/transition_busy_hold.hpp"

#include <nlohmann/json.hpp>

#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "diagnostics/build_info.hpp"
#include "renderers/upnp/play_sequence.hpp"

namespace corvane::transition_busy_hold {

std::uint64_t remaining_ms(std::uint64_t elapsed_ms) {
  return elapsed_ms >= soap::kBusyHoldCeilingMs ? 0 : soap::kBusyHoldCeilingMs - elapsed_ms;
}

void emit_transition_busy_hold(std::uint64_t elapsed_ms, std::uint64_t wait_ms) {
  CORVANE_LOG_INFO("corvane_connector_core::soap", "[SOAP] {} elapsed_ms={} wait_ms={} ceiling_ms={}",
                   soap::kBusyHoldLabel, elapsed_ms, wait_ms, soap::kBusyHoldCeilingMs);
  diagnostic_log::log("warn", "transport", soap::kBusyHoldLabel,
                      nlohmann::json{{"ceiling_ms", soap::kBusyHoldCeilingMs},
                                     {"ctx", build_info::fleet_beacon_context()},
                                     {"elapsed_ms", elapsed_ms},
                                     {"wait_ms", wait_ms}});
}

}  // namespace corvane::transition_busy_hold
