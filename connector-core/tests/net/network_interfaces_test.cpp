#include "net/network_interfaces.hpp"

#include <gtest/gtest.h>

namespace corvane::network_interfaces {
namespace {

Ipv4Address ip(std::string_view text) { return *Ipv4Address::parse(text); }

InterfaceLister listing(std::vector<InterfaceAddress> entries) {
  return [entries] { return std::optional(entries); };
}
const InterfaceLister failing_lister = [] { return std::optional<std::vector<InterfaceAddress>>(); };
const DefaultRouteProbe no_route = [] { return std::optional<Ipv4Address>(); };

TEST(NetworkInterfaces, vpn_tunnel_and_virtual_bridges_are_excluded_by_name) {
  for (const char* name : {"utun3", "WG0", "Tailscale", "vEthernet (Default Switch)", "Default Switch", "tapir0",
                           "ppp0", "tun0", "docker0", "br-5f2a", "virbr0", "lxcbr0", "cni0", "nordlynx"}) {
    EXPECT_TRUE(is_discovery_excluded_interface(name)) << name;
  }
  for (const char* name : {"en0", "eth0", "enp3s0", "wlp2s0", "bridge100", "awdl0", "lo0", "veth0", "vethab12", "wlan0",
                           "tu", "w"}) {
    EXPECT_FALSE(is_discovery_excluded_interface(name)) << name;
  }
}

TEST(NetworkInterfaces, lan_address_rules) {
  struct Case {
    const char* address;
    int prefix;
    bool eligible;
  };
  const Case cases[] = {
      {"192.168.1.20", 24, true}, {"0.0.0.0", 24, false},  {"127.0.0.1", 8, false},
      {"169.254.10.20", 16, false}, {"10.0.0.1", 0, false}, {"10.0.0.1", 32, false},
      {"10.0.0.1", 31, true},     {"192.0.0.2", 24, false}, {"192.0.0.9", 24, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_eligible_lan_address(ip(c.address), static_cast<std::uint8_t>(c.prefix)), c.eligible)
        << c.address << "/" << c.prefix;
  }
}

TEST(NetworkInterfaces, enumeration_skips_excluded_adapters_and_repeated_addresses) {
  const auto lister = listing({{"eth0", ip("192.168.1.20"), 24},
                               {"tun0", ip("10.8.0.2"), 24},
                               {"wlp2s0", ip("192.168.1.20"), 24},
                               {"wlp2s0", ip("192.0.0.2"), 32},
                               {"wlp2s0", ip("10.1.2.3"), 16}});
  EXPECT_EQ(enumerate_lan_ipv4_networks(lister, no_route),
            (std::vector<LanNetwork>{{ip("192.168.1.20"), 24}, {ip("10.1.2.3"), 16}}));
  EXPECT_EQ(eligible_multicast_interface_ips(lister),
            (std::vector<MulticastInterface>{{ip("192.168.1.20"), "eth0"}, {ip("10.1.2.3"), "wlp2s0"}}));
  EXPECT_EQ(interface_name_for_ipv4(ip("10.8.0.2"), lister), "tun0");
  EXPECT_EQ(interface_name_for_ipv4(ip("10.9.9.9"), lister), std::nullopt);
}

TEST(NetworkInterfaces, default_route_is_the_fallback_even_through_a_vpn) {
  const DefaultRouteProbe route = [] { return std::optional(ip("10.0.0.5")); };
  const auto link_local_only = listing({{"eth0", ip("169.254.10.20"), 16}, {"tun0", ip("10.0.0.5"), 24}});
  EXPECT_EQ(enumerate_lan_ipv4_networks(link_local_only, route), (std::vector<LanNetwork>{{ip("10.0.0.5"), 24}}));
  EXPECT_EQ(enumerate_lan_ipv4_networks(failing_lister, route), (std::vector<LanNetwork>{{ip("10.0.0.5"), 24}}));
  EXPECT_TRUE(enumerate_lan_ipv4_networks(link_local_only, no_route).empty());
  EXPECT_TRUE(eligible_multicast_interface_ips(failing_lister).empty());
  EXPECT_EQ(interface_name_for_ipv4(ip("10.0.0.5"), failing_lister), std::nullopt);
}

TEST(NetworkInterfaces, subnet_bases_are_the_slash_24_of_each_address_in_first_seen_order) {
  const auto bases = dedupe_ipv4_subnet_bases(
      {{ip("192.168.1.20"), 24}, {ip("192.168.1.30"), 16}, {ip("10.0.0.5"), 8}});
  EXPECT_EQ(bases, (std::vector<SubnetBase>{{192, 168, 1}, {10, 0, 0}}));
}

TEST(NetworkInterfaces, dotted_quad_parsing_is_strict) {
  EXPECT_EQ(ip("10.0.0.255").to_string(), "10.0.0.255");
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.04", " 1.2.3.4", "1.2.3.4 ", "a.b.c.d", "1..2.3"}) {
    EXPECT_EQ(Ipv4Address::parse(bad), std::nullopt) << bad;
  }
}

TEST(NetworkInterfaces, the_system_listing_sees_loopback_but_never_calls_it_lan) {
  const auto listed = list_system_interfaces();
  ASSERT_TRUE(listed.has_value());
  const bool has_loopback = std::any_of(listed->begin(), listed->end(), [](const InterfaceAddress& entry) {
    return entry.address == ip("127.0.0.1") && entry.prefix_length == 8;
  });
  EXPECT_TRUE(has_loopback);
  for (const auto& network : enumerate_lan_ipv4_networks()) EXPECT_NE(network.address.octets[0], 127);
}

}  // namespace
}  // namespace corvane::network_interfaces
