#include "discovery/ssdp_msearch_egress.hpp"

#include <nlohmann/json.hpp>

#include "net/lan_address.hpp"
#include "proxy/port_state.hpp"
#include "net/network_profile.hpp"

namespace corvane::ssdp_msearch_egress {
namespace {

std::string_view trim(std::string_view text) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<std::string> interface_name_for_ipv4(const network_interfaces::Ipv4Address& address) {
  return network_interfaces::interface_name_for_ipv4(address);
}

nlohmann::json discovery_degraded_network_diagnostics(std::string_view primary_lan, std::uint16_t proxy_port,
                                                      const network_interfaces::InterfaceLister& lister) {
  // A plain object keeps its keys sorted, which is the order these diagnostics are read in.
  nlohmann::json diagnostics = nlohmann::json::object();
  diagnostics["egress_interface"] = nullptr;
  if (const auto address = network_interfaces::Ipv4Address::parse(trim(primary_lan))) {
    if (auto name = network_interfaces::interface_name_for_ipv4(*address, lister)) {
      diagnostics["egress_interface"] = std::move(*name);
    }
  }
  diagnostics["primary_lan"] = std::string(primary_lan);
  diagnostics["proxy_port"] = proxy_port;
  windows_network_profile::merge_primary_lan_network_fields(diagnostics, primary_lan, lister);
  return diagnostics;
}

nlohmann::json discovery_degraded_network_diagnostics() {
  return discovery_degraded_network_diagnostics(proxy::detect_primary_lan_ip(), proxy::bound_port(),
                                                &network_interfaces::list_system_interfaces);
}

}  // namespace corvane::ssdp_msearch_egress
