#pragma once
// Which local IPv4 networks form the user's LAN. VPN, tunnel, container and VM adapters are
// never LAN, nor are a few special-purpose ranges. The interface list is read afresh on
// every call, so a new DHCP lease or a VPN coming up is seen by the next caller.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/ip_address.hpp"

namespace corvane::network_interfaces {

struct Ipv4Address {
  std::array<std::uint8_t, 4> octets{};

  std::string to_string() const;
  static std::optional<Ipv4Address> parse(std::string_view text);  // dotted quad only
  bool operator==(const Ipv4Address&) const = default;
};

struct LanNetwork {
  Ipv4Address address;
  std::uint8_t prefix_length = 0;
  bool operator==(const LanNetwork&) const = default;
};

using SubnetBase = std::array<std::uint8_t, 3>;

struct MulticastInterface {
  Ipv4Address address;
  std::string interface_name;
  bool operator==(const MulticastInterface&) const = default;
};

// One IPv4 address of one interface, as the operating system lists them: interface order,
// then address order within the interface.
struct InterfaceAddress {
  std::string interface_name;
  Ipv4Address address;
  std::uint8_t prefix_length = 0;
};

// The operating system's interface list, or nothing when listing failed.
using InterfaceLister = std::function<std::optional<std::vector<InterfaceAddress>>()>;
using DefaultRouteProbe = std::function<std::optional<Ipv4Address>()>;

// getifaddrs.
std::optional<std::vector<InterfaceAddress>> list_system_interfaces();
// Every IPv4 and IPv6 address of every interface, up or not, with no filter: the addresses
// that reach this computer. Read afresh on each call; nothing when listing failed.
std::optional<std::vector<ip_address::IpAddress>> list_every_system_address();

bool is_discovery_excluded_interface(std::string_view interface_name);
// Whether an address with its prefix length may be a LAN address at all (the rules apart
// from the duplicate test).
bool is_eligible_lan_address(const Ipv4Address& address, std::uint8_t prefix_length);

std::vector<LanNetwork> enumerate_lan_ipv4_networks();
std::vector<LanNetwork> enumerate_lan_ipv4_networks(const InterfaceLister& lister,
                                                    const DefaultRouteProbe& default_route);
std::vector<Ipv4Address> enumerate_lan_ipv4_addrs();
std::vector<SubnetBase> dedupe_ipv4_subnet_bases(const std::vector<LanNetwork>& networks);

// The source address the system would use towards the internet; sends nothing.
std::optional<Ipv4Address> local_ipv4_via_default_route();

std::vector<MulticastInterface> eligible_multicast_interface_ips();
std::vector<MulticastInterface> eligible_multicast_interface_ips(const InterfaceLister& lister);

// The first interface carrying exactly that address, with no filter applied.
std::optional<std::string> interface_name_for_ipv4(const Ipv4Address& address);
std::optional<std::string> interface_name_for_ipv4(const Ipv4Address& address,
                                                   const InterfaceLister& lister);

}  // namespace corvane::network_interfaces
