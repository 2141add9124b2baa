// The network identity: the default route read from the kernel's table, the identifier made
// from its gateway, and the whole answer inside network namespaces with and without a route.

#include "net/network_identity.hpp"

#include <gtest/gtest.h>

#include "support/netns_sandbox.hpp"

namespace corvane::network_identity {
namespace {

constexpr std::string_view kHeads =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

TEST(DefaultRoute, the_lowest_metric_default_route_that_is_up_gives_interface_and_gateway) {
  struct Case {
    const char* name;
    std::string rows;
    std::string interface_name;  // empty: no default route
    std::string gateway;         // empty: none
  };
  const Case cases[] = {
      {"gateway", "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                  "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
       "eth0", "192.168.1.1"},
      {"lowest metric", "wlan0\t00000000\t01000A0A\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                        "eth1\t00000000\tFE01A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "eth1", "192.168.1.254"},
      {"onto the link", "ppp0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", "ppp0", ""},
      {"down", "eth0\t00000000\t0101A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", "", ""},
      {"not default", "eth0\t0000000A\t0101A8C0\t0003\t0\t0\t0\t000000FF\t0\t0\t0\n", "", ""},
      {"torn row", "eth0\t00000000\tzz\n", "", ""},
      {"empty", "", "", ""},
  };
  for (const Case& c : cases) {
    const auto route = default_route_from_table(std::string(kHeads) + c.rows);
    if (c.interface_name.empty()) {
      ASSERT_FALSE(route) << c.name;
      EXPECT_EQ(route.error().message, "no default route") << c.name;
      continue;
    }
    ASSERT_TRUE(route) << c.name;
    EXPECT_EQ(route->interface_name, c.interface_name) << c.name;
    EXPECT_EQ(route->gateway ? route->gateway->to_string() : "", c.gateway) << c.name;
  }
}

TEST(NetworkId, is_the_first_eight_bytes_of_the_gateway_texts_sha256) {
  EXPECT_EQ(network_id_for("192.168.1.1"), "c5eb5a4cc76a5cdb");
  EXPECT_EQ(network_id_for("unknown"), "b23a6a8439c0dde5");
}

TEST(NetworkIdentity, a_lan_with_a_default_route_answers_its_gateway_and_no_wifi_name) {
  testing::NetnsPair lan("netid", {"10.78.0.2/24"}, {"10.78.0.1/24"});
  if (!lan.available()) GTEST_SKIP() << "network namespaces need root";
  lan.local().run([] {
    const auto identity = detect_network_identity();
    ASSERT_TRUE(identity) << identity.error().message;
    EXPECT_EQ(identity->gateway_ip, "10.78.0.1");
    EXPECT_EQ(identity->network_id, "bd41b149818619db");
    EXPECT_EQ(identity->ssid, std::nullopt);
  });
}

TEST(NetworkIdentity, without_a_default_route_the_interface_is_not_detected) {
  testing::NetnsSandbox isolated("netid-none", {"10.79.0.2/24"});
  if (!isolated.available()) GTEST_SKIP() << "network namespaces need root";
  isolated.run([] {
    const auto identity = detect_network_identity();
    ASSERT_FALSE(identity);
    EXPECT_EQ(identity.error().message, "Failed to detect network interface: no default route");
  });
}

}  // namespace
}  // namespace corvane::network_identity
