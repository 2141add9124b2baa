#include "discovery/discovery_health_degrade.hpp"

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "discovery/ssdp_msearch_egress.hpp"
#include "net/lan_address.hpp"

namespace corvane::discovery_health_degrade {
namespace {

constexpr std::string_view kMessage =
    "Corvane is not finding devices on your network. Try restarting Corvane — a previous copy may still be "
    "running after an update.";

constexpr std::array<std::string_view, 4> kNetworkKeys = {"egress_interface", "primary_lan", "proxy_port",
                                                          "network_category"};

nlohmann::json with_network_facts(std::uint32_t count, std::string_view recovery, const nlohmann::json& network) {
  nlohmann::json data = nlohmann::json::object();
  data["consecutive_zero_responses"] = count;
  data["recovery"] = recovery;
  for (const auto key : kNetworkKeys) {
    const std::string name(key);
    if (network.is_object() && network.contains(name)) {
      data[name] = network.at(name);
    } else {
      data[name] = nullptr;
    }
  }
  return data;
}

}  // namespace

nlohmann::json discovery_degraded_event_payload(std::uint32_t count, const nlohmann::json& network) {
  nlohmann::json payload = with_network_facts(count, "restart_discovery", network);
  payload["message"] = kMessage;
  return payload;
}

nlohmann::json discovery_degraded_diagnostic_log(std::uint32_t count, const nlohmann::json& network) {
  return with_network_facts(count, "restart_discovery_or_quit_stale_instance", network);
}

nlohmann::json discovery_degraded_event_payload(std::uint32_t count, proxy::LanAddress& lan_address,
                                                const proxy::BoundPort& bound) {
  return discovery_degraded_event_payload(
      count, ssdp_msearch_egress::discovery_degraded_network_diagnostics(lan_address, bound));
}

nlohmann::json discovery_degraded_diagnostic_log(std::uint32_t count, proxy::LanAddress& lan_address,
                                                 const proxy::BoundPort& bound) {
  return discovery_degraded_diagnostic_log(
      count, ssdp_msearch_egress::discovery_degraded_network_diagnostics(lan_address, bound));
}

}  // namespace corvane::discovery_health_degrade
