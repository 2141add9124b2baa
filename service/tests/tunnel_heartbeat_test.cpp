// The service's tunnel heartbeat against the fake cloud: which requests a cycle sends for each
// answer of the backend and state of the token refresh, which token each carries, and how the
// loop reacts to token changes, a newer token copy and a closed token watch.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/auth_json_write.hpp"
#include "auth/auth_process_state.hpp"
#include "auth/credentials_cleared.hpp"
#include "common/hash.hpp"
#include "peers/fake_cloud_process.hpp"
#include "support/log_test_support.hpp"
#include "support/trusted_ca.hpp"
#include "token_refresh_loop.hpp"
#include "tunnel_heartbeat.hpp"

namespace corvane::service_run {
namespace {

using namespace std::chrono_literals;

// "exp" 1000: long expired, never presentable.
constexpr const char* kExpiredJwt = "eyJhbGciOiJIUzI1NiJ9.eyJleHAiOjEwMDB9.c2ln";

// The process's text log: the logger starts once per process, and every test of the program
// that reads log lines reads the one file the first of them started it in.
const std::filesystem::path& heartbeat_text_log() { return log_test::process_text_log_path(); }

std::string read_log_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

class TunnelHeartbeatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)heartbeat_text_log();
    char pattern[] = "/tmp/corvane-heartbeat-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    cloud_.emplace(std::vector<std::string>{"--auth", "127.0.0.2", "--api", "127.0.0.3", "--alternate-api",
                                            "127.0.0.4", "--apikey", "anon-key-for-tests"});
    ASSERT_TRUE(cloud_->ready()) << cloud_->ready_line();
    trust_.emplace(cloud_->ca_file());
    ::setenv("CORVANE_SUPPORT_DIR", root_.c_str(), 1);
    ::setenv("CORVANE_API_ORIGIN", cloud_->origin("api").c_str(), 1);
    url_ = std::make_shared<proxy::TunnelUrlHolder>();
    *url_->lock() = "https://a.tunnel.test";
    needs_.tunnel_url = url_;
    needs_.refresh_suppressed = [this] { return suppressed_; };
    needs_.refresh_in_flight = [this] { return in_flight_; };
    // The refresh that was running ends with a new token on the watch.
    needs_.wait_for_refresh_complete = [this] {
      ++waits_;
      sender_.send(std::string("tok-2"));
    };
    needs_.force_refresh = [this](std::stop_token stop, const std::string& refused) {
      (void)force_channel_.send(stop, refused);
    };
    needs_.limits = {.connect = 2s, .total = 1s};
    log_mark_ = std::filesystem::file_size(heartbeat_text_log());
  }
  void TearDown() override {
    ::unsetenv("CORVANE_API_ORIGIN");
    ::unsetenv("CORVANE_SUPPORT_DIR");
    trust_.reset();
    cloud_.reset();
    std::filesystem::remove_all(root_);
  }

  void write_token_copy(const std::string& token) { std::ofstream(root_ / "auth_token") << token; }
  std::string new_log() const { return read_log_text(heartbeat_text_log()).substr(log_mark_); }

  // The heartbeat's requests at the cloud, in order: "tunnel" or "heartbeat", the outcome and,
  // for accepted ones, which of the test's tokens came with it.
  std::vector<std::string> requests() const {
    std::vector<std::string> seen;
    for (const auto& event : cloud_->events("request")) {
      const std::string path = event.value("path", "");
      const char* name = path == "/api/library/tunnel" ? "tunnel" : path == "/api/peers/heartbeat" ? "heartbeat" : nullptr;
      if (name == nullptr) continue;
      std::string line = std::string(name) + " " +
                         (event["outcome"].is_string() ? event["outcome"].get<std::string>() : event["outcome"].dump());
      for (const char* token : {"tok-1", "tok-2", "tok-copy"}) {
        if (event["token_fp"] == hash::token_fingerprint(token)) line += std::string(" ") + token;
      }
      seen.push_back(line);
    }
    return seen;
  }

  std::filesystem::path root_;
  std::optional<FakeCloudProcess> cloud_;
  std::optional<testing::TrustedCa> trust_;
  std::shared_ptr<proxy::TunnelUrlHolder> url_;
  watch::Sender<std::optional<std::string>> sender_;
  TokenWatch tokens_;
  SuppressionLog suppression_;
  HeartbeatNeeds needs_;
  service_auth::ForceRefreshChannel force_channel_;
  bool suppressed_ = false;
  bool in_flight_ = false;
  int waits_ = 0;
  std::uintmax_t log_mark_ = 0;

 public:
  TunnelHeartbeatTest() : TunnelHeartbeatTest(watch::channel<std::optional<std::string>>(std::nullopt)) {}

 private:
  explicit TunnelHeartbeatTest(std::pair<watch::Sender<std::optional<std::string>>, TokenWatch> channel)
      : sender_(std::move(channel.first)), tokens_(std::move(channel.second)) {}
};

int queued_wake_ups(service_auth::ForceRefreshChannel& channel) {
  int taken = 0;
  while (channel.wait_for(0ms, {})) ++taken;
  return taken;
}

TEST_F(TunnelHeartbeatTest, a_cycle_sends_registration_then_heartbeat_and_answers_a_401_by_the_refresh_state) {
  struct Case {
    const char* name;
    bool has_url;
    std::string token;
    std::vector<std::pair<const char*, const char*>> faults;  // kind, route
    bool in_flight;
    bool suppressed;
    std::vector<std::string> expected;
    int waits;
    int forced;
  };
  const Case cases[] = {
      {"no tunnel URL yet", false, "tok-1", {}, false, false, {}, 0, 0},
      {"no token anywhere", true, "", {}, false, false, {}, 0, 0},
      {"both accepted", true, "tok-1", {}, false, false, {"tunnel 200 tok-1", "heartbeat 200 tok-1"}, 0, 0},
      {"401 while a refresh runs: wait, retry with its token",
       true, "tok-1", {{"401", "tunnel-register"}}, true, false,
       {"tunnel 401 tok-1", "tunnel 200 tok-2", "heartbeat 200 tok-2"}, 1, 0},
      {"401 without a refresh: force one, no retry",
       true, "tok-1", {{"401", "tunnel-register"}}, false, false, {"tunnel 401 tok-1", "heartbeat 200 tok-1"}, 0, 1},
      {"401 twice while refreshes run: no third request",
       true, "tok-1", {{"401", "tunnel-register"}, {"401", "tunnel-register"}}, true, false,
       {"tunnel 401 tok-1", "tunnel 401 tok-2", "heartbeat 200 tok-2"}, 2, 0},
      {"suppressed: a 401 neither forces nor retries",
       true, "tok-1", {{"401", "tunnel-register"}}, false, true, {"tunnel 401 tok-1", "heartbeat 200 tok-1"}, 0, 0},
      {"registration without an answer: heartbeat all the same",
       true, "tok-1", {{"stall", "tunnel-register"}}, false, false, {"tunnel stall tok-1", "heartbeat 200 tok-1"}, 0, 0},
      {"heartbeat 401 while a refresh runs: retried once",
       true, "tok-1", {{"401", "peer-heartbeat"}}, true, false,
       {"tunnel 200 tok-1", "heartbeat 401 tok-1", "heartbeat 200 tok-2"}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.reset();
    cloud_.emplace(std::vector<std::string>{"--auth", "127.0.0.2", "--api", "127.0.0.3", "--alternate-api",
                                            "127.0.0.4", "--apikey", "anon-key-for-tests"});
    ASSERT_TRUE(cloud_->ready());
    ::setenv("CORVANE_API_ORIGIN", cloud_->origin("api").c_str(), 1);
    trust_.reset();
    trust_.emplace(cloud_->ca_file());
    for (const auto& [kind, route] : c.faults) ASSERT_TRUE(cloud_->queue_fault(kind, route));
    if (c.has_url) *url_->lock() = "https://a.tunnel.test"; else url_->lock()->reset();
    sender_.send(std::nullopt);
    in_flight_ = c.in_flight;
    suppressed_ = c.suppressed;
    waits_ = 0;
    do_heartbeat(c.token, {needs_, tokens_, {}, nullptr, suppression_});
    EXPECT_EQ(requests(), c.expected);
    EXPECT_EQ(waits_, c.waits);
    EXPECT_EQ(queued_wake_ups(force_channel_), c.forced);
    // The forced refresh must know which token was refused, or it may be handed that token back.
    EXPECT_EQ(force_channel_.take_refused_access_token(),
              c.forced > 0 ? std::optional<std::string>(c.token) : std::nullopt);
  }
}

// The service's own answer to "is refresh suppressed": while signed in, a 401 forces a refresh;
// after a sign-out it neither forces one nor retries.
TEST_F(TunnelHeartbeatTest, after_a_sign_out_a_401_no_longer_forces_a_refresh) {
  const auto sign_in = std::make_shared<auth::AuthProcessState>(auth::no_auth_health_listener());
  ASSERT_TRUE(auth::write_auth_json_inner(*sign_in, {"refresh-token-aaaaaaaaaaaa", "user-1", "a@example.com"}, true));
  const HeartbeatNeeds real = real_heartbeat_needs(
      sign_in, url_, [this](std::stop_token stop, const std::string& refused) { (void)force_channel_.send(stop, refused); });
  EXPECT_EQ(real.period, std::chrono::seconds(300));
  for (const bool signed_out : {false, true}) {
    SCOPED_TRACE(signed_out ? "signed out" : "signed in");
    if (signed_out) {
      ASSERT_TRUE(auth::clear_credentials_from_disk(*sign_in, "daemon_ipc"));
    }
    const std::size_t before = requests().size();
    ASSERT_TRUE(cloud_->queue_fault("401", "tunnel-register"));
    do_heartbeat("tok-1", {real, tokens_, {}, nullptr, suppression_});
    const auto sent = requests();
    EXPECT_EQ(std::vector<std::string>(sent.begin() + static_cast<std::ptrdiff_t>(before), sent.end()),
              (std::vector<std::string>{"tunnel 401 tok-1", "heartbeat 200 tok-1"}));
    EXPECT_EQ(queued_wake_ups(force_channel_), signed_out ? 0 : 1);
  }
  auth::clear_user_credentials_cleared_marker();
}

TEST_F(TunnelHeartbeatTest, a_401_waits_for_room_when_the_force_refresh_channel_is_full) {
  for (int i = 0; i < service_auth::ForceRefreshChannel::kCapacity; ++i) ASSERT_TRUE(force_channel_.try_send());
  auto forcing = std::async(std::launch::async, [this] {
    return maybe_force_refresh_on_401("tunnel register", false, {needs_, tokens_, {}, nullptr, suppression_}, "refused-token");
  });
  EXPECT_EQ(forcing.wait_for(300ms), std::future_status::timeout);
  ASSERT_TRUE(force_channel_.wait_for(0ms, {}));
  ASSERT_EQ(forcing.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(forcing.get());
  EXPECT_EQ(queued_wake_ups(force_channel_), service_auth::ForceRefreshChannel::kCapacity);
  EXPECT_NE(new_log().find("[TokenRefresh] 401 detected \u2014 forcing refresh (tunnel register)"), std::string::npos);
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

TEST_F(TunnelHeartbeatTest, suppression_changes_are_logged_once_each) {
  SuppressionLog suppression;
  for (const bool suppressed : {true, true, true, false, false}) suppression.update(suppressed);
  const std::string log = new_log();
  EXPECT_EQ(occurrences(log, "[Tunnel] refresh suppression entered"), 1u);
  EXPECT_EQ(occurrences(log, "[Tunnel] refresh suppression exited \u2014 fresh auth on disk"), 1u);
}

TEST_F(TunnelHeartbeatTest, each_heartbeat_loop_logs_its_own_suppression_changes) {
  // A loop started after another one entered suppression still reports its own entry.
  SuppressionLog first;
  SuppressionLog second;
  first.update(true);
  second.update(true);
  second.update(false);
  const std::string log = new_log();
  EXPECT_EQ(occurrences(log, "[Tunnel] refresh suppression entered"), 2u);
  EXPECT_EQ(occurrences(log, "[Tunnel] refresh suppression exited"), 1u);
}

class HeartbeatLoop {
 public:
  HeartbeatLoop(TokenWatch tokens, const HeartbeatNeeds& needs)
      : thread_([tokens = std::move(tokens), &needs](std::stop_token stop) mutable {
          watch_token_and_reregister(std::move(tokens), needs, stop);
        }) {}

 private:
  std::jthread thread_;
};

template <typename Condition>
bool sent_eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + 8s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST_F(TunnelHeartbeatTest, a_token_published_before_the_start_runs_two_cycles_at_once) {
  sender_.send(std::string("tok-1"));
  needs_.period = 60s;
  HeartbeatLoop loop(tokens_, needs_);
  ASSERT_TRUE(sent_eventually([this] { return requests().size() >= 4; })) << ::testing::PrintToString(requests()) << "\n" << new_log();
  EXPECT_EQ(requests(), (std::vector<std::string>{"tunnel 200 tok-1", "heartbeat 200 tok-1", "tunnel 200 tok-1",
                                                  "heartbeat 200 tok-1"}));
  EXPECT_NE(new_log().find("[Tunnel] token refreshed \u2014 re-registering tunnel with Ostravel"), std::string::npos);
  EXPECT_EQ(read_log_text(root_ / "auth_token"), "tok-1");
}

TEST_F(TunnelHeartbeatTest, a_refused_watch_value_falls_back_to_the_token_copy) {
  write_token_copy("tok-copy");
  needs_.period = 60s;
  HeartbeatLoop loop(tokens_, needs_);
  ASSERT_TRUE(sent_eventually([this] { return requests().size() >= 2; }));
  sender_.send(std::string(kExpiredJwt));
  ASSERT_TRUE(sent_eventually([this] { return requests().size() >= 4; })) << ::testing::PrintToString(requests()) << "\n" << new_log();
  EXPECT_EQ(requests(), (std::vector<std::string>{"tunnel 200 tok-copy", "heartbeat 200 tok-copy",
                                                  "tunnel 200 tok-copy", "heartbeat 200 tok-copy"}));
  const std::string log = new_log();
  EXPECT_NE(log.find("[Tunnel] heartbeat_stale_token_detected captured_fp=" + hash::token_fingerprint(kExpiredJwt) +
                     " current_fp=" + hash::token_fingerprint("tok-copy")),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[Tunnel] token refreshed"), std::string::npos);
  EXPECT_EQ(read_log_text(root_ / "auth_token"), "tok-copy");
}

TEST_F(TunnelHeartbeatTest, the_periodic_cycle_takes_a_newer_token_copy_with_a_stale_token_warning) {
  write_token_copy("tok-1");
  needs_.period = 500ms;
  HeartbeatLoop loop(tokens_, needs_);
  ASSERT_TRUE(sent_eventually([this] { return requests().size() >= 2; }));
  write_token_copy("tok-2");
  ASSERT_TRUE(sent_eventually([this] {
    const auto seen = requests();
    return std::find(seen.begin(), seen.end(), "heartbeat 200 tok-2") != seen.end();
  }));
  EXPECT_NE(new_log().find("[Tunnel] heartbeat_stale_token_detected captured_fp=" + hash::token_fingerprint("tok-1") +
                           " current_fp=" + hash::token_fingerprint("tok-2")),
            std::string::npos);
}

// A refresh that ends just before a sign-out wakes the loop with its token: the loop must not
// write that token's copy back after the sign-out removed it.
TEST_F(TunnelHeartbeatTest, a_token_change_after_a_sign_out_leaves_no_token_copy) {
  const auto sign_in = std::make_shared<auth::AuthProcessState>(auth::no_auth_health_listener());
  ASSERT_TRUE(auth::write_auth_json_inner(*sign_in, {"refresh-token-aaaaaaaaaaaa", "user-1", "a@example.com"}, true));
  ASSERT_TRUE(auth::clear_credentials_from_disk(*sign_in, "daemon_ipc"));
  sender_.send(std::string("tok-1"));
  needs_.period = 60s;
  HeartbeatLoop loop(tokens_, needs_);
  ASSERT_TRUE(sent_eventually([this] { return requests().size() >= 4; })) << ::testing::PrintToString(requests()) << "\n" << new_log();
  EXPECT_NE(new_log().find("[Tunnel] token refreshed"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(root_ / "auth_token"));
  auth::clear_user_credentials_cleared_marker();
}

TEST_F(TunnelHeartbeatTest, a_closed_token_watch_ends_the_loop) {
  auto loop = std::async(std::launch::async, [this] { watch_token_and_reregister(tokens_, needs_, {}); });
  sender_ = watch::channel<std::optional<std::string>>(std::nullopt).first;  // drops the only sender
  ASSERT_EQ(loop.wait_for(3s), std::future_status::ready);
  EXPECT_NE(new_log().find("[Tunnel] token watch channel closed \u2014 stopping heartbeat"), std::string::npos);
}

}  // namespace
}  // namespace corvane::service_run
