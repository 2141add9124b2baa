#include "discovery/ssdp_msearch_egress.hpp"

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "net/lan_address.hpp"
#include "proxy/port_state.hpp"
#include "net/network_profile.hpp"

namespace corvane::ssdp_msearch_egress {

std::optional<std::string> interface_name_for_ipv4(const network_interfaces::Ipv4Address& address) {
  return network_interfaces::interface_name_for_ipv4(address);
}

nlohmann::json discovery_degraded_network_diagnostics(std::string_view primary_lan, std::uint16_t proxy_port,
                                                      const network_interfaces::InterfaceLister& lister) {
  // A plain object keeps its keys sorted, which is the order these diagnostics are read in.
  nlohmann::json diagnostics = nlohmann::json::object();
  diagnostics["egress_interface"] = nullptr;
  if (const auto address = network_interfaces::Ipv4Address::parse(ascii::trim(primary_lan))) {
    if (auto name = network_interfaces::interface_name_for_ipv4(*address, lister)) {
      diagnostics["egress_interface"] = std::move(*name);
    }
  }
  diagnostics["primary_lan"] = std::string(primary_lan);
  diagnostics["proxy_port"] = proxy_port;
  network_profile::merge_primary_lan_network_fields(diagnostics, primary_lan, lister);
  return diagnostics;
}

nlohmann::json discovery_degraded_network_diagnostics(proxy::LanAddress& lan_address, const proxy::BoundPort& bound) {
  return discovery_degraded_network_diagnostics(lan_address.primary(), bound.get(),
                                                &network_interfaces::list_system_interfaces);
}

}  // namespace corvane::ssdp_msearch_egress
