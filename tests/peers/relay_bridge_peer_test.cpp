// The relay bridge against fake-cloud, signed in through its auth service: the first connect,
// a token copy the relay refuses with 401 (deleted, then a fresh token from the sign-in), and
// the hold after a take-over that only a wake ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/auth_process_state.hpp"
#include "auth/zelto_bridge_wake.hpp"
#include "auth_racer_process.hpp"
#include "common/http_client.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "remote/relay_bridge.hpp"
#include "state/auth_token.hpp"
#include "support/discovery_log_capture.hpp"

namespace corvane::zelto_bridge {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kStaleCopy = "a-token-this-cloud-never-issued";

Result<json> answer_with_command_name(std::string_view command, const json&) { return json{{"ran", std::string(command)}}; }

class RelayBridgePeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(world_.cloud().ready()) << world_.cloud().ready_line();
    world_.sign_in(600s);
  }

  // A token copy the cloud issued, from a family of its own so the sign-in stays unspent.
  void save_issued_token_copy() const {
    HttpRequest request;
    request.method = HttpMethod::post;
    request.url = world_.cloud().origin("auth") + "/auth/v1/token?grant_type=refresh_token";
    request.headers = {{"Content-Type", "application/json"}, {"apikey", SignInWorld::kApiKey}};
    request.body = json{{"refresh_token", world_.cloud().create_family("user-1", "ada@example.com")}}.dump();
    request.total_timeout = 5s;
    auto answer = HttpClient().send(std::move(request));
    ASSERT_TRUE(answer && answer->status == 200);
    tunnel::save_auth_token(json::parse(answer->body).at("access_token").get<std::string>());
  }

  json connections() const { return world_.cloud().control("/_control/relay/seen")["connections"]; }

  // Waits until the relay has seen `count` connections; false when they did not come in time.
  bool await_connections(std::size_t count, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (connections().size() >= count) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Waits until the relay holds this machine's relay token: the session got past its ack.
  bool await_registered(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!world_.cloud().control("/_control/relay/seen")["relay_tokens"].empty()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  SignInWorld world_{{"--api", "127.0.0.3"}};
  ScopedVariable api_origin_{"CORVANE_API_ORIGIN", world_.cloud().origin("api")};
  ScopedVariable home_{"HOME", (world_.cloud().directory() / "home").string()};
  std::shared_ptr<auth::AuthProcessState> sign_in_ = std::make_shared<auth::AuthProcessState>(auth::no_auth_health_listener());
  std::shared_ptr<local_core_adapter::LocalCoreHandle> library_ = std::make_shared<local_core_adapter::LocalCoreHandle>();
};

TEST_F(RelayBridgePeerTest, a_refused_token_copy_is_deleted_and_the_retry_connects_with_a_fresh_token) {
  tunnel::save_auth_token(kStaleCopy);
  RelayBridge bridge(sign_in_, library_, answer_with_command_name);

  ASSERT_TRUE(await_registered(10s)) << connections().dump();
  // The refresh rewrote "auth.json", whose wake may end the new session once more: every
  // connection after the refused one is authorised.
  const json seen = connections();
  ASSERT_GE(seen.size(), 2u) << seen.dump();
  EXPECT_EQ(seen[0]["authorised"], false);
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i]["authorised"], true) << seen.dump();
  const auto copy = tunnel::load_auth_token();
  ASSERT_TRUE(copy.has_value()) << "the fresh token is kept as the copy";
  EXPECT_NE(*copy, kStaleCopy);
}

TEST_F(RelayBridgePeerTest, a_superseded_bridge_holds_until_a_wake_and_then_connects_at_once) {
  save_issued_token_copy();
  ASSERT_FALSE(world_.cloud().control("/_control/relay?mode=close_4410").is_null());
  RelayBridge bridge(sign_in_, library_, answer_with_command_name);
  ASSERT_TRUE(await_connections(1, 10s));
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(connections().size(), 1u) << "held: no reconnect without a wake: " << connections().dump();

  const auto log = discovery_test::watch_text_log();
  zelto_bridge_wake::signal(sign_in_->bridge_wake, "seed_credentials");
  ASSERT_TRUE(await_connections(2, 5s));
  // At once: the wake ends the hold and the next attempt follows, with no back-off between
  // (the shortest is a second, which a busy machine's connection alone may take).
  std::vector<std::string> lines;
  const auto attempt = [&] {
    lines = log.lines_with("[ZELTO]");
    return std::find_if(lines.begin(), lines.end(),
                        [](const std::string& line) { return line.find("connect attempt #") != std::string::npos; });
  };
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (attempt() == lines.end() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  const auto first = attempt();
  ASSERT_NE(first, lines.end()) << "no attempt logged after the wake";
  const auto said = [&](std::string_view text) {
    return std::any_of(lines.begin(), first, [&](const std::string& line) { return line.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(said("reconnect permitted"));
  EXPECT_FALSE(said("next connect attempt in")) << "a back-off after the hold";
  EXPECT_TRUE(await_registered(5s));
}

TEST_F(RelayBridgePeerTest, a_wake_ends_the_connected_session_and_the_bridge_connects_again) {
  save_issued_token_copy();
  RelayBridge bridge(sign_in_, library_, answer_with_command_name);
  ASSERT_TRUE(await_registered(10s));
  ASSERT_EQ(connections().size(), 1u) << connections().dump();
  zelto_bridge_wake::signal(sign_in_->bridge_wake, "seed_credentials");
  ASSERT_TRUE(await_connections(2, 5s));
  EXPECT_EQ(connections()[1]["authorised"], true);
}

}  // namespace
}  // namespace corvane::zelto_bridge
