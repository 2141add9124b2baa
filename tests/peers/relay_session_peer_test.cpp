// One relay session against fake-cloud's relay over verified TLS: how each way of ending it
// reads, what goes over the wire before the end, and that a server of another authority is
// never talked to.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/zelto_bridge_wake.hpp"
#include "common/http_client.hpp"
#include "fake_cloud_process.hpp"
#include "remote/relay_session.hpp"
#include "support/trusted_ca.hpp"

namespace corvane::zelto_bridge {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kApiKey = "anon-key-for-tests";
constexpr const char* kRelayToken = "relay_00000000-0000-4000-8000-000000000001";

FakeCloudProcess start_cloud() {
  return FakeCloudProcess({"--auth", "127.0.0.2", "--api", "127.0.0.3", "--apikey", kApiKey});
}

std::string access_token_from(const FakeCloudProcess& cloud) {
  HttpRequest request;
  request.method = HttpMethod::post;
  request.url = cloud.origin("auth") + "/auth/v1/token?grant_type=refresh_token";
  request.headers = {{"Content-Type", "application/json"}, {"apikey", kApiKey}};
  request.body = json{{"refresh_token", cloud.create_family("user-1", "a@example.com")}}.dump();
  request.total_timeout = 5s;
  auto answer = HttpClient().send(std::move(request));
  if (!answer) return {};
  return json::parse(answer->body, nullptr, false).value("access_token", "");
}

// Answers every transport command with its own name, as the command table would with a result.
std::optional<json> echo_command(const std::string& text) {
  const auto message = json::parse(text, nullptr, false);
  if (!message.is_object() || message.value("type", "") != "transport_command") return std::nullopt;
  return json{{"correlation_id", message["correlation_id"]},
              {"ok", true},
              {"result", {{"ran", message["command"]}}},
              {"type", "transport_result"}};
}

class RelaySessionPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cloud_.ready()) << cloud_.ready_line();
    access_token_ = access_token_from(cloud_);
    ASSERT_FALSE(access_token_.empty());
    needs_.api_host = cloud_.origin("api").substr(std::string("https://").size());
    needs_.obtain_access_token = [this]() -> Result<std::string> { return access_token_; };
    needs_.user_id = [] { return std::string("user-1"); };
    needs_.machine_id = [] { return std::string("host-1"); };
    needs_.relay_token = [] { return std::optional<std::string>(kRelayToken); };
    needs_.handle_transport_command = echo_command;
    needs_.timings.upgrade_limit = 2s;
    needs_.timings.init_ack_limit = 1500ms;
  }

  std::string run_session() {
    auto wake = zelto_bridge_wake::subscribe(wake_);
    return run_zelto_session(wake, needs_);
  }

  json seen() const { return cloud_.control("/_control/relay/seen"); }
  void next_mode(const std::string& mode) const { ASSERT_FALSE(cloud_.control("/_control/relay?mode=" + mode).is_null()); }

  json frames_with(const std::string& key) const {
    json found = json::array();
    const json all = seen();
    for (const auto& frame : all["frames"]) {
      if (frame.contains(key)) found.push_back(frame);
    }
    return found;
  }

  FakeCloudProcess cloud_ = start_cloud();
  testing::TrustedCa trusted_{cloud_.ca_file()};
  std::string access_token_;
  RelaySessionNeeds needs_;
  zelto_bridge_wake::BridgeWake wake_;
};

TEST_F(RelaySessionPeerTest, each_way_the_relay_ends_a_session_has_its_end_text_and_close) {
  struct Case {
    const char* mode;
    const char* end_text;
    std::optional<int> close_seen_by_relay;  // the code the relay got back
  };
  const Case cases[] = {
      {"close_4410", "bridge superseded", 4410},
      {"close_no_frame", "websocket closed: code=1000 reason=no_close_frame", std::nullopt},
      {"stream_end", "websocket stream ended", std::nullopt},
      {"wrong_ack", "ZELTO init ack timeout", std::nullopt},
      {"500", R"(websocket HTTP 500 Internal Server Error body=Some("relay unavailable"))", std::nullopt},
      {"stall", "websocket connect timed out after 2s", std::nullopt},
  };
  for (const Case& c : cases) {
    next_mode(c.mode);
    const auto frames_before = seen()["frames"].size();
    EXPECT_EQ(run_session(), c.end_text) << c.mode;
    const auto frames = seen()["frames"];
    bool registered = false;
    std::optional<int> close_code;
    for (std::size_t i = frames_before; i < frames.size(); ++i) {
      registered = registered || frames[i].value("type", "") == "relay_token_register";
      if (frames[i].contains("close")) close_code = frames[i]["close"].get<int>();
    }
    if (c.close_seen_by_relay) {
      EXPECT_EQ(close_code, c.close_seen_by_relay) << c.mode;
    }
    if (std::string(c.mode) == "wrong_ack") {
      EXPECT_FALSE(registered) << "a wrong ack is no ack";
    }

  }
}

TEST_F(RelaySessionPeerTest, a_relay_that_never_acknowledges_is_given_up_after_10_seconds) {
  needs_.timings.init_ack_limit = 10s;
  next_mode("no_ack");
  ASSERT_FALSE(cloud_.control("/_control/relay/command?machine=host-1&command=pause&correlation_id=c-1").is_null());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run_session(), "ZELTO init ack timeout");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 9500ms);
  EXPECT_LT(took, 12s);

  const auto results = seen()["frames"];
  bool answered = false;
  for (const auto& frame : results) {
    answered = answered || (frame.value("type", "") == "transport_result" && frame["correlation_id"] == "c-1" &&
                            frame["result"]["ran"] == "pause");
  }
  EXPECT_TRUE(answered) << "a command before the ack is run and answered: " << results.dump();
}

TEST_F(RelaySessionPeerTest, a_connected_session_registers_answers_pings_and_ends_on_a_wake) {
  next_mode("ping");
  auto wake = zelto_bridge_wake::subscribe(wake_);
  auto session = std::async(std::launch::async, [&] { return run_zelto_session(wake, needs_); });
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline && frames_with("pong").empty()) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(frames_with("pong"), json::array({{{"pong", "relay-ping"}}}));
  EXPECT_EQ(seen()["relay_tokens"], (json{{"host-1", kRelayToken}}));
  ASSERT_EQ(session.wait_for(0s), std::future_status::timeout);

  zelto_bridge_wake::signal(wake_, "seed_credentials");
  ASSERT_EQ(session.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(session.get(), "auth lifecycle reconnect requested");
  std::this_thread::sleep_for(100ms);
  const auto closes = frames_with("close");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0], (json{{"close", 1000}, {"reason", "auth_lifecycle_reconnect"}}));
}

// The relay token is announced again on every keepalive tick, not only at the connect: after the
// connect register each tick sends the register once more, the first a whole period later.
TEST_F(RelaySessionPeerTest, every_keepalive_tick_registers_the_relay_token_again) {
  constexpr auto kPeriod = 400ms;
  needs_.timings.keepalive_period = kPeriod;
  const auto registers_before = frames_with("relay_token").size();
  auto wake = zelto_bridge_wake::subscribe(wake_);
  const auto started = std::chrono::steady_clock::now();
  auto session = std::async(std::launch::async, [&] { return run_zelto_session(wake, needs_); });

  // When the relay had seen 1, 2 and 3 registers of this session.
  std::vector<std::chrono::steady_clock::duration> seen_by;
  json registers;
  const auto deadline = started + 15s;
  while (seen_by.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    registers = frames_with("relay_token");
    registers.erase(registers.begin(), registers.begin() + static_cast<std::ptrdiff_t>(registers_before));
    while (seen_by.size() < registers.size() && seen_by.size() < 3) seen_by.push_back(std::chrono::steady_clock::now() - started);
    std::this_thread::sleep_for(20ms);
  }
  zelto_bridge_wake::signal(wake_, "seed_credentials");
  ASSERT_EQ(session.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(session.get(), "auth lifecycle reconnect requested");

  ASSERT_EQ(seen_by.size(), 3u) << "the connect register and two keepalive registers: " << registers.dump();
  for (const auto& frame : registers) {
    EXPECT_EQ(frame, (json{{"machine_id", "host-1"}, {"relay_token", kRelayToken}, {"type", "relay_token_register"}}));
  }
  EXPECT_GE(seen_by[1], kPeriod) << "the first keepalive waits a whole period after the connect";
  EXPECT_GE(seen_by[2], 2 * kPeriod);
}

TEST_F(RelaySessionPeerTest, the_upgrade_url_carries_the_token_and_an_unissued_token_is_refused_with_401) {
  access_token_ = "not-a-token-this-cloud-issued";
  EXPECT_EQ(run_session(), R"(websocket HTTP 401 Unauthorized body=Some("unauthorized"))");
  EXPECT_EQ(seen()["connections"].back()["authorised"], false);
}

TEST_F(RelaySessionPeerTest, nothing_connects_without_a_token_or_to_a_server_of_another_authority) {
  needs_.obtain_access_token = []() -> Result<std::string> {
    return Error{"ensure_fresh_access_token: auth_reauth_required"};
  };
  EXPECT_EQ(run_session(), "ensure_fresh_access_token: auth_reauth_required");

  needs_.obtain_access_token = [this]() -> Result<std::string> { return access_token_; };
  needs_.relay_token = [] { return std::optional<std::string>(); };
  EXPECT_EQ(run_session(), "relay_token missing at ZELTO connect — init_relay_token_at_process_start not called");

  FakeCloudProcess stranger = start_cloud();
  ASSERT_TRUE(stranger.ready());
  const testing::TrustedCa other_authority(stranger.ca_file());
  const auto connections_before = seen()["connections"].size();
  EXPECT_TRUE(run_session().starts_with("websocket connect failed: ")) << "another CA's certificate";
  EXPECT_EQ(seen()["connections"].size(), connections_before);
}

}  // namespace
}  // namespace corvane::zelto_bridge
