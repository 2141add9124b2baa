#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/routed_command.hpp"
#include "common/runtime.hpp"
#include "playback/playback_areas.hpp"
#include "proxy/listener.hpp"
#include "registry/registry_listener.hpp"
#include "remote/relay_token.hpp"
#include "state/app_state_lock.hpp"
#include "transport/transport_areas.hpp"
#include "transport/transport_session.hpp"

namespace corvane::app {
namespace {

using nlohmann::json;

// A bound proxy and a minted session token, so every configuration has something to hand out.
class IpcTransportCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvane-ipc-transport-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    ::setenv("CORVANE_SUPPORT_DIR", root_.c_str(), 1);
    std::ofstream(root_ / "machine_id") << "host-1234\n";
    constexpr std::array<std::uint8_t, 32> kSecret{7};
    transport_session::init_transport_session_token(kSecret);
    context_.state = std::make_shared<app_state_lock::AppStateLock>(
        state::AppStateInner{}, corvane::registry::registry_without_listeners(),
        corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts());
    proxy::runtime_of(*context_.state).bound_port->set(4100);
    runtime_ = std::make_shared<runtime::Runtime>(runtime::Options{.worker_threads = 1, .blocking_threads = 1});
    context_.runtime = runtime_;
  }
  void TearDown() override {
    runtime_.reset();
    ::unsetenv("CORVANE_SUPPORT_DIR");
    std::filesystem::remove_all(root_);
  }

  std::filesystem::path root_;
  std::shared_ptr<runtime::Runtime> runtime_;
  CommandContext context_;
};

TEST_F(IpcTransportCommandsTest, the_session_token_goes_only_to_origins_the_shell_names_exactly) {
  const std::string token = transport_session::transport_session_token().value();
  zelto_bridge::init_relay_token_at_process_start();
  const std::string relay_token = zelto_bridge::relay_token_snapshot().value();
  struct Case {
    const char* origin;
    bool gets_token;
  };
  const Case cases[] = {
      {"corvane-app://localhost", true},
      {"https://app.corvane.io", true},
      {"https://staging.corvane.io", true},
      {"https://corvane.io.evil.test", false},
      {"https://app.corvane.io.evil.test", false},
      {"https://evil.test/app.corvane.io", false},
      {"https://pr-7.preview.corvane.io", false},  // a wildcard deployment
      {"http://app.corvane.io", false},
      {"", false},
  };
  for (const Case& c : cases) {
    context_.origin = c.origin;
    const auto answer = routed_command::call("get_ipc_transport_config", json::object(), context_);
    ASSERT_TRUE(answer.resolved) << c.origin << answer.value;
    const json& config = answer.value;
    EXPECT_EQ(config["token"], c.gets_token ? json(token) : json(nullptr)) << c.origin;
    EXPECT_EQ(config["local_transport_enabled"], c.gets_token) << c.origin;
    EXPECT_EQ(config["tier1_loopback_safe"], c.gets_token) << c.origin;
    EXPECT_EQ(config["relay_token"], c.gets_token ? json(relay_token) : json(nullptr)) << c.origin;
    EXPECT_EQ(config["port"], 4100);
    EXPECT_EQ(config["machine_id"], "host-1234");
    EXPECT_EQ(config["force_post_message"], false);
    EXPECT_EQ(config["platform"], "linux");
  }
}

TEST_F(IpcTransportCommandsTest, the_probe_echoes_its_id_and_the_decision) {
  context_.origin = "corvane-app://localhost";
  const auto with_id = routed_command::call("ipc_transport_probe", {{"probeId", "p-9"}}, context_);
  ASSERT_TRUE(with_id.resolved);
  EXPECT_EQ(with_id.value, (json{{"force_post_message", false}, {"ok", true}, {"probe_id", "p-9"}}));
  for (const json& args : {json::object(), json{{"probeId", nullptr}}}) {
    const auto without = routed_command::call("ipc_transport_probe", args, context_);
    ASSERT_TRUE(without.resolved) << args;
    EXPECT_EQ(without.value["probe_id"], "") << args;
  }
}

}  // namespace
}  // namespace corvane::app
