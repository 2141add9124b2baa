#pragma once
// The degraded-discovery event's payload and its diagnostic record.

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

namespace corvane::proxy {
class BoundPort;
class LanAddress;
}

namespace corvane::discovery_health_degrade {

// From the current network diagnostics, as `lan_address` sees the network.
nlohmann::json discovery_degraded_event_payload(std::uint32_t count, proxy::LanAddress& lan_address,
                                                const proxy::BoundPort& bound);
nlohmann::json discovery_degraded_diagnostic_log(std::uint32_t count, proxy::LanAddress& lan_address,
                                                 const proxy::BoundPort& bound);

// From given network diagnostics: the four network keys are copied, null when absent.
nlohmann::json discovery_degraded_event_payload(std::uint32_t count, const nlohmann::json& network);
nlohmann::json discovery_degraded_diagnostic_log(std::uint32_t count, const nlohmann::json& network);

}  // namespace corvane::discovery_health_degrade
