#pragma once
// Which interface SSDP searches leave through, for the diagnostics sent with the
// degraded-discovery event.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "net/network_interfaces.hpp"

namespace corvane::proxy {
class BoundPort;
class LanAddress;
}

namespace corvane::ssdp_msearch_egress {

// The first interface carrying exactly that address; no filter applied.
std::optional<std::string> interface_name_for_ipv4(const network_interfaces::Ipv4Address& address);

// Six keys, in key order: egress_interface, network_category,
// network_category_switch_available, network_interface, primary_lan, proxy_port. Reads the
// primary LAN address of `lan_address` and the proxy's bound port `bound`.
nlohmann::json discovery_degraded_network_diagnostics(proxy::LanAddress& lan_address, const proxy::BoundPort& bound);
// The same from given facts.
nlohmann::json discovery_degraded_network_diagnostics(std::string_view primary_lan, std::uint16_t proxy_port,
                                                      const network_interfaces::InterfaceLister& lister);

}  // namespace corvane::ssdp_msearch_egress
