#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "net/lan_address.hpp"
#include "proxy/upstream_target.hpp"

namespace corvane::proxy {
namespace {

TEST(UpstreamTarget, every_resolved_address_must_be_neither_host_only_nor_our_own) {
  std::vector<ip_address::IpAddress> own;
  for (const char* address : {"192.168.1.20", "10.8.0.2", "fd00:66::1", "2001:db8:66::1"}) {
    own.push_back(*ip_address::parse(address));
  }
  struct Case {
    std::vector<std::string> resolved;
    const char* refusal;  // empty: relayed
    // Refused as an address of this computer, which a renderer may reach by itself.
    bool own_address = false;
  };
  const Case cases[] = {
      {{"203.0.113.7"}, ""},
      {{"192.168.1.30", "2001:db8::5"}, ""},
      {{"127.0.0.1"}, "upstream refused: cdn.example resolves to 127.0.0.1, a loopback, link-local or unspecified address"},
      {{"203.0.113.7", "::1"}, "upstream refused: cdn.example resolves to ::1, a loopback, link-local or unspecified address"},
      {{"169.254.169.254"},
       "upstream refused: cdn.example resolves to 169.254.169.254, a loopback, link-local or unspecified address"},
      {{"fe80::1"}, "upstream refused: cdn.example resolves to fe80::1, a loopback, link-local or unspecified address"},
      {{"0.0.0.0"}, "upstream refused: cdn.example resolves to 0.0.0.0, a loopback, link-local or unspecified address"},
      {{"203.0.113.7", "192.168.1.20"}, "upstream refused: cdn.example resolves to 192.168.1.20, an address of this computer",
       true},
      {{"::ffff:10.8.0.2"}, "upstream refused: cdn.example resolves to ::ffff:10.8.0.2, an address of this computer", true},
      {{"::ffff:a08:2"}, "upstream refused: cdn.example resolves to ::ffff:a08:2, an address of this computer", true},
      {{"203.0.113.7", "fd00:66::1"},
       "upstream refused: cdn.example resolves to fd00:66::1, an address of this computer", true},
      {{"2001:DB8:66:0:0:0:0:1"},
       "upstream refused: cdn.example resolves to 2001:DB8:66:0:0:0:0:1, an address of this computer", true},
      {{"2001:db8:66::2", "fd00:66::2"}, ""},
      // Loopback wins over an own address listed before it.
      {{"192.168.1.20", "127.0.0.1"},
       "upstream refused: cdn.example resolves to 127.0.0.1, a loopback, link-local or unspecified address"},
      {{}, "upstream refused: cdn.example resolves to no address"},
  };
  for (const auto& [resolved, refusal, own_address] : cases) {
    const auto checked = check_upstream_addresses("cdn.example", resolved, own);
    EXPECT_EQ(checked ? std::string() : checked.error().message, refusal) << ::testing::PrintToString(resolved);
    EXPECT_EQ(!checked && checked.error().code == kOwnAddressRefusalCode, own_address) << ::testing::PrintToString(resolved);
  }
}

class UpstreamTargetOfUrl : public ::testing::Test {
 protected:
  const LanAddress lan_{NetworkView{
      [] { return std::vector<InterfaceIpv4>{{"eth0", *parse_ipv4("192.0.2.44"), 24}}; },
      [] { return parse_ipv4("192.0.2.44"); }, [](std::string_view) { return false; },
      [] {
        return std::optional(std::vector<ip_address::IpAddress>{*ip_address::parse("192.0.2.44"),
                                                                *ip_address::parse("2001:db8::44")});
      }}};
};

TEST_F(UpstreamTargetOfUrl, the_host_is_resolved_before_the_check) {
  for (const char* url : {"http://127.0.0.1:8080/t.flac", "https://localhost/t.flac", "https://[::1]/t.flac",
                          "http://169.254.169.254/latest/meta-data", "http://0.0.0.0:1/", "https://192.0.2.44:8443/t.flac",
                          "http://[::ffff:127.0.0.1]/t.flac", "http:/127.0.0.1:8080/t.flac", "http://0x7f.1./t.flac",
                          "http://x@192.0.2.44:8000/t.flac", "http:127.0.0.1:8080/t.flac"}) {
    const auto checked = check_upstream_target(lan_, url);
    ASSERT_FALSE(checked) << url;
    EXPECT_TRUE(checked.error().message.starts_with("upstream refused: ")) << checked.error().message;
  }
  EXPECT_TRUE(check_upstream_target(lan_, "https://203.0.113.7/t.flac"));
  EXPECT_TRUE(check_upstream_target(lan_, "http://192.0.2.45:8000/t.flac"));
}

// Not knowing this computer's addresses, the check cannot tell an origin from this computer.
TEST(UpstreamTargetOfUrlUnlisted, a_view_that_cannot_list_this_computers_addresses_refuses_every_origin) {
  const LanAddress lan{NetworkView{[] { return std::vector<InterfaceIpv4>{}; }, [] { return std::optional<Ipv4>(); },
                                   [](std::string_view) { return false; },
                                   [] { return std::optional<std::vector<ip_address::IpAddress>>(); }}};
  const auto checked = check_upstream_target(lan, "https://203.0.113.7/t.flac");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, "upstream refused: 203.0.113.7: this computer's own addresses could not be listed");
}

// A renderer on the LAN reaches this computer's LAN address by itself, not its loopback.
TEST_F(UpstreamTargetOfUrl, only_this_computers_lan_address_is_an_origin_a_renderer_reaches_by_itself) {
  const struct {
    const char* url;
    bool own_lan;
  } cases[] = {{"http://192.0.2.44:9999/t.flac", true},      {"http://[::ffff:192.0.2.44]:9999/t.flac", true},
               {"http://[2001:db8::44]:9999/t.flac", true},   {"http://[2001:DB8:0::44]:9999/t.flac", true},
               {"http://192.0.2.45:9999/t.flac", false},      {"http://[2001:db8::45]:9999/t.flac", false},
               {"http://127.0.0.1:9999/t.flac", false},       {"http://localhost:9999/t.flac", false},
               {"not a url", false}};
  for (const auto& c : cases) EXPECT_EQ(is_origin_at_own_lan_address(lan_, c.url), c.own_lan) << c.url;
}

}  // namespace
}  // namespace corvane::proxy
