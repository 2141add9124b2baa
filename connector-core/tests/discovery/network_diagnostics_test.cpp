#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "discovery/mdns_browser.hpp"
#include "discovery/ssdp_msearch_egress.hpp"
#include "net/network_profile.hpp"

namespace corvane {
namespace {

using network_interfaces::InterfaceAddress;
using network_interfaces::InterfaceLister;

InterfaceLister lister_of(std::vector<std::pair<std::string, std::string>> entries) {
  return [entries]() -> std::optional<std::vector<InterfaceAddress>> {
    std::vector<InterfaceAddress> listed;
    for (const auto& [name, address] : entries) {
      listed.push_back({name, *network_interfaces::Ipv4Address::parse(address), 24});
    }
    return listed;
  };
}

const InterfaceLister kFailingLister = []() -> std::optional<std::vector<InterfaceAddress>> { return std::nullopt; };

TEST(NetworkDiagnostics, degraded_discovery_fields_without_a_lan) {
  const auto fields = ssdp_msearch_egress::discovery_degraded_network_diagnostics("", 0, kFailingLister);
  EXPECT_EQ(fields.dump(),
            R"({"egress_interface":null,"network_category":"Unknown","network_category_switch_available":false,)"
            R"("network_interface":null,"primary_lan":"","proxy_port":0})");
}

TEST(NetworkDiagnostics, primary_lan_is_found_by_its_trimmed_address) {
  const auto lister = lister_of({{"lo", "127.0.0.1"}, {"eth0", "192.168.1.20"}});
  const auto fields = ssdp_msearch_egress::discovery_degraded_network_diagnostics(" 192.168.1.20 ", 8888, lister);
  EXPECT_EQ(fields["egress_interface"], "eth0");
  EXPECT_EQ(fields["network_interface"], "eth0");
  EXPECT_EQ(fields["primary_lan"], " 192.168.1.20 ");
  EXPECT_EQ(fields["proxy_port"], 8888);

  nlohmann::json target = {{"network_category", "Private"}, {"other", 1}};
  network_profile::merge_primary_lan_network_fields(target, "10.9.9.9", lister);
  EXPECT_EQ(target["network_category"], "Unknown");
  EXPECT_TRUE(target["network_interface"].is_null());
  EXPECT_EQ(target["other"], 1);
}

struct RecordingDaemon : mdns_browser::MdnsDaemon {
  std::vector<std::string> asked;
  Status disable_interface(std::string_view name) override {
    asked.emplace_back(name);
    if (name == "tun1") return fail("refused");
    return {};
  }
};

TEST(MdnsTunnelSuppression, each_excluded_name_is_asked_once_and_refusals_do_not_stop_it) {
  RecordingDaemon daemon;
  mdns_browser::suppress_tunnel_interfaces(
      daemon, lister_of({{"tun0", "10.8.0.2"}, {"eth0", "192.168.1.2"}, {"tun1", "10.8.1.2"},
                         {"tun0", "10.8.0.3"}, {"docker0", "172.17.0.1"}, {"wg0", "10.9.0.1"}}));
  EXPECT_EQ(daemon.asked, (std::vector<std::string>{"tun0", "tun1", "docker0", "wg0"}));

  RecordingDaemon untouched;
  mdns_browser::suppress_tunnel_interfaces(untouched, kFailingLister);
  EXPECT_TRUE(untouched.asked.empty());
}

}  // namespace
}  // namespace corvane
