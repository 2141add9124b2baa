#pragma once
// Which network this computer is on: the default IPv4 route's gateway, an identifier derived
// from it that is the same on every computer of that network, and the Wi-Fi name when the
// default interface is wireless.

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "net/network_interfaces.hpp"

namespace corvane::network_identity {

struct DefaultRoute {
  std::string interface_name;
  std::optional<network_interfaces::Ipv4Address> gateway;  // none for a route straight onto a link
};

// The default route of a routing table in the kernel's /proc/net/route form: the lowest metric
// of the routes that are up with destination and mask 0. Fails with "no default route".
Result<DefaultRoute> default_route_from_table(std::string_view table);
// The calling thread's network namespace's default route.
Result<DefaultRoute> default_ipv4_route();

// The first 8 bytes of SHA-256 of the text, as 16 lower-case hexadecimal digits.
std::string network_id_for(std::string_view gateway_text);

// The SSID the wireless interface is joined to (nl80211), as valid UTF-8; none for an interface
// that is not wireless, not joined, or any failure.
std::optional<std::string> wifi_ssid(const std::string& interface_name);

struct NetworkIdentity {
  std::string gateway_ip;  // dotted, or "unknown"
  std::string network_id;
  std::optional<std::string> ssid;
};

// Fails with "Failed to detect network interface: " and the reason when there is no default
// route.
Result<NetworkIdentity> detect_network_identity();

}  // namespace corvane::network_identity
