#include "ui_bundle/ipc_transport.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::ipc_transport {
namespace {

TEST(IpcTransport, postmessage_is_forced_from_major_version_26) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"26.0.1", true}, {"26", true},     {"26.0", true},     {"27.1", true},   {"+26.1", true},
      {" 26 .2", true}, {"25.6", false},  {"15.7.1", false},  {"-26.0", false}, {"v26.0", false},
      {"", false},      {" \n", false},   {"++26", false},    {"4294967296.0", false},
      {"26a.1", false}, {std::nullopt, false},
  };
  for (const auto& [version, forced] : cases) {
    EXPECT_EQ(force_postmessage_for_version(version), forced) << version.value_or("(none)");
  }
  EXPECT_FALSE(should_force_postmessage_ipc()) << "this platform has no macOS version";
}

TEST(IpcTransport, tier1_loopback_takes_the_bundle_transport_and_loopback_hosts_only) {
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:8888", true},
      {"corvane-app://localhost/app", true},
      {"  corvane-transport://localhost/invoke ", true},
      {"http://localhost:1420", true},
      {"http://[::1]:3000", true},
      {"https://corvane-app.localhost", true},
      {"https://app.corvane.io", false},
      {"not a url", false},
      {"https://localhost.evil.test", false},
      {"https://corvane-app.localhost.evil.test", false},
      {"https://evil.test/?next=corvane-app://localhost", false},
      {"https://evil.test/corvane-app.localhost", false},
  };
  for (const auto& [origin, safe] : cases) EXPECT_EQ(tier1_loopback_safe_for_origin(origin), safe) << origin;
}

TEST(IpcTransport, the_configuration_derives_its_flags_in_contract_order) {
  const auto unbound = transport_config({});
  std::vector<std::string> keys;
  for (const auto& [key, value] : unbound.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"port", "token", "force_post_message", "macos_product_version", "platform",
                                            "cloud_relay_enabled", "local_transport_enabled", "machine_id",
                                            "relay_token", "proxy_port", "app_boot_unix_ms",
                                            "custom_scheme_registered", "tier1_loopback_safe"}));
  EXPECT_EQ(unbound["port"], 0);
  EXPECT_TRUE(unbound["token"].is_null());
  EXPECT_EQ(unbound["platform"], "linux");
  EXPECT_EQ(unbound["local_transport_enabled"], false);
  EXPECT_EQ(unbound["tier1_loopback_safe"], false);

  struct Case {
    std::uint16_t port;
    std::optional<std::string> token;
    std::optional<std::string> version;
    bool local;
    bool tier1;
  };
  const Case cases[] = {
      {0, "t", std::nullopt, false, false},
      {4100, std::nullopt, std::nullopt, false, false},
      {4100, "t", std::nullopt, true, true},
      {4100, "t", "26.1", true, false},
      {4100, "t", "15.7.1", true, true},
  };
  for (const Case& c : cases) {
    TransportConfigInputs inputs;
    inputs.port = c.port;
    inputs.token = c.token;
    inputs.macos_product_version = c.version;
    const auto config = transport_config(inputs);
    EXPECT_EQ(config["local_transport_enabled"], c.local) << c.port;
    EXPECT_EQ(config["tier1_loopback_safe"], c.tier1) << c.port;
    EXPECT_EQ(config["proxy_port"], c.port);
  }
}

TEST(IpcTransport, the_probe_reply_keeps_its_key_order) {
  EXPECT_EQ(probe_reply("", false).dump(), R"({"force_post_message":false,"ok":true,"probe_id":""})");
  EXPECT_EQ(probe_reply("p-1", true).dump(), R"({"force_post_message":true,"ok":true,"probe_id":"p-1"})");
}

}  // namespace
}  // namespace corvane::ipc_transport
