#include "net/network_interfaces.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>

#include "common/ascii.hpp"
#include "logging/logging.hpp"

namespace corvane::network_interfaces {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::network_interfaces";

// VPN and tunnel adapters, and the bridges that container and VM runtimes create: they carry
// addresses but no renderers, and multicast joins or subnet sweeps there only waste time.
// veth pairs are not named here: they also join network namespaces on purpose.
constexpr std::string_view kExcludedPrefixes[] = {"utun", "ipsec", "ppp",  "tun",   "tap", "wg",
                                                  "docker", "br-", "virbr", "lxcbr", "cni"};
constexpr std::string_view kExcludedFragments[] = {
    "nordlynx", "nordvpn",   "wireguard", "tailscale", "zerotier", "hamachi", "openvpn", "ovpn",
    "softether", "vpn", "vethernet", "hyper-v", "hyperv", "wsl", "default switch"};

Ipv4Address from_in_addr(const in_addr& address) {
  Ipv4Address result;
  std::memcpy(result.octets.data(), &address.s_addr, 4);
  return result;
}

}  // namespace

std::string Ipv4Address::to_string() const {
  return std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." + std::to_string(octets[2]) + "." +
         std::to_string(octets[3]);
}

std::optional<Ipv4Address> Ipv4Address::parse(std::string_view text) {
  Ipv4Address result;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    if (text.empty() || !(text.front() >= '0' && text.front() <= '9')) return std::nullopt;
    // "010" is not read as 10: other parsers would read it as octal.
    if (text.size() > 1 && text[0] == '0' && text[1] >= '0' && text[1] <= '9') return std::nullopt;
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + std::min<size_t>(text.size(), 3), value);
    if (error != std::errc{} || value > 255) return std::nullopt;
    result.octets[static_cast<size_t>(i)] = static_cast<std::uint8_t>(value);
    text.remove_prefix(static_cast<size_t>(end - text.data()));
  }
  if (!text.empty()) return std::nullopt;
  return result;
}

std::optional<std::vector<InterfaceAddress>> list_system_interfaces() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return std::nullopt;
  std::vector<InterfaceAddress> result;
  for (ifaddrs* entry = head; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || entry->ifa_name == nullptr) {
      continue;
    }
    InterfaceAddress item;
    item.interface_name = entry->ifa_name;
    item.address = from_in_addr(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr);
    if (entry->ifa_netmask != nullptr) {
      const auto mask = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr);
      item.prefix_length = static_cast<std::uint8_t>(std::popcount(mask));
    }
    result.push_back(std::move(item));
  }
  ::freeifaddrs(head);
  return result;
}

std::optional<std::vector<ip_address::IpAddress>> list_every_system_address() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return std::nullopt;
  std::vector<ip_address::IpAddress> result;
  for (const ifaddrs* entry = head; entry != nullptr; entry = entry->ifa_next) {
    if (const auto address = ip_address::from_socket_address(entry->ifa_addr)) result.push_back(*address);
  }
  ::freeifaddrs(head);
  return result;
}

bool is_discovery_excluded_interface(std::string_view interface_name) {
  const std::string lowered = ascii::lower(interface_name);
  for (auto prefix : kExcludedPrefixes) {
    if (lowered.starts_with(prefix)) return true;
  }
  for (auto fragment : kExcludedFragments) {
    if (lowered.find(fragment) != std::string::npos) return true;
  }
  return false;
}

bool is_eligible_lan_address(const Ipv4Address& address, std::uint8_t prefix_length) {
  const auto& o = address.octets;
  if (o == std::array<std::uint8_t, 4>{0, 0, 0, 0}) return false;
  if (o[0] == 127) return false;
  if (o[0] == 169 && o[1] == 254) return false;
  if (prefix_length < 1 || prefix_length > 31) return false;
  if (o[0] == 192 && o[1] == 0 && o[2] == 0 && o[3] <= 7) return false;
  return true;
}

std::vector<LanNetwork> enumerate_lan_ipv4_networks(const InterfaceLister& lister,
                                                    const DefaultRouteProbe& default_route) {
  std::vector<LanNetwork> networks;
  const auto listed = lister();
  if (!listed) {
    CORVANE_LOG_WARN(kTarget, "[network_interfaces] interface listing failed; using the default-route probe instead");
  } else {
    for (const auto& entry : *listed) {
      if (is_discovery_excluded_interface(entry.interface_name)) {
        CORVANE_LOG_DEBUG(kTarget, "[network_interfaces] skipping excluded adapter {} for LAN enumeration",
                          entry.interface_name);
        continue;
      }
      if (!is_eligible_lan_address(entry.address, entry.prefix_length)) continue;
      const bool taken = std::any_of(networks.begin(), networks.end(),
                                     [&](const LanNetwork& network) { return network.address == entry.address; });
      if (!taken) networks.push_back({entry.address, entry.prefix_length});
    }
    if (!networks.empty()) return networks;
  }
  if (const auto fallback = default_route()) return {LanNetwork{*fallback, 24}};
  CORVANE_LOG_WARN(kTarget, "[network_interfaces] no LAN IPv4 interfaces found");
  return {};
}

std::vector<LanNetwork> enumerate_lan_ipv4_networks() {
  return enumerate_lan_ipv4_networks(&list_system_interfaces, &local_ipv4_via_default_route);
}

std::vector<Ipv4Address> enumerate_lan_ipv4_addrs() {
  std::vector<Ipv4Address> addresses;
  for (const auto& network : enumerate_lan_ipv4_networks()) addresses.push_back(network.address);
  return addresses;
}

std::vector<SubnetBase> dedupe_ipv4_subnet_bases(const std::vector<LanNetwork>& networks) {
  std::vector<SubnetBase> bases;
  for (const auto& network : networks) {
    const SubnetBase base{network.address.octets[0], network.address.octets[1], network.address.octets[2]};
    if (std::find(bases.begin(), bases.end(), base) == bases.end()) bases.push_back(base);
  }
  return bases;
}

std::optional<Ipv4Address> local_ipv4_via_default_route() {
  const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return std::nullopt;
  std::optional<Ipv4Address> result;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(80);
  ::inet_pton(AF_INET, "8.8.8.8", &target.sin_addr);
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  if (::bind(socket, reinterpret_cast<sockaddr*>(&any), sizeof(any)) == 0 &&
      ::connect(socket, reinterpret_cast<sockaddr*>(&target), sizeof(target)) == 0 &&
      ::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.sin_family == AF_INET) {
    const auto address = from_in_addr(local.sin_addr);
    const auto& o = address.octets;
    const bool usable = !(o == std::array<std::uint8_t, 4>{0, 0, 0, 0}) && o[0] != 127 && !(o[0] == 169 && o[1] == 254);
    if (usable) result = address;
  }
  ::close(socket);
  return result;
}

std::vector<MulticastInterface> eligible_multicast_interface_ips(const InterfaceLister& lister) {
  std::vector<MulticastInterface> result;
  const auto listed = lister();
  if (!listed) return result;
  for (const auto& entry : *listed) {
    if (is_discovery_excluded_interface(entry.interface_name)) continue;
    if (!is_eligible_lan_address(entry.address, entry.prefix_length)) continue;
    const bool taken = std::any_of(result.begin(), result.end(),
                                   [&](const MulticastInterface& item) { return item.address == entry.address; });
    if (!taken) result.push_back({entry.address, entry.interface_name});
  }
  return result;
}

std::vector<MulticastInterface> eligible_multicast_interface_ips() {
  return eligible_multicast_interface_ips(&list_system_interfaces);
}

std::optional<std::string> interface_name_for_ipv4(const Ipv4Address& address, const InterfaceLister& lister) {
  const auto listed = lister();
  if (!listed) return std::nullopt;
  for (const auto& entry : *listed) {
    if (entry.address == address) return entry.interface_name;
  }
  return std::nullopt;
}

std::optional<std::string> interface_name_for_ipv4(const Ipv4Address& address) {
  return interface_name_for_ipv4(address, &list_system_interfaces);
}

}  // namespace corvane::network_interfaces
