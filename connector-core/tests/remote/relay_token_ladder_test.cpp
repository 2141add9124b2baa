// The relay's token ladder against a scripted service socket: which rung gives the token or the
// error text for each ownership state and service answer, and how a streak of channel failures
// skips rung 2 for a while and then lets it run again.
#include <gtest/gtest.h>

#include "auth/token_fp.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/auth_process_state.hpp"
#include "ipc/ipc_channel_reset.hpp"
#include "remote/relay_token_ladder.hpp"
#include "service_control/daemon.hpp"
#include "state/app_support_dir.hpp"
#include "state/auth_token.hpp"
#include "support/log_test_support.hpp"
#include "support/service_socket_peer.hpp"

namespace corvane::zelto_bridge {
namespace {

using namespace std::chrono_literals;

// The service's socket, answering every connection by its command line from a script that a
// test may change between runs; a command scripted with "" is closed without an answer (a
// broken channel), an unscripted one gets {"error":"unknown command"}.
class ScriptedServiceSocket {
 public:
  ScriptedServiceSocket() {
    fd_ = service_test::listen_at_service_socket();
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServiceSocket() { service_test::close_service_socket(fd_, thread_); }
  ScriptedServiceSocket(const ScriptedServiceSocket&) = delete;
  ScriptedServiceSocket& operator=(const ScriptedServiceSocket&) = delete;

  void script(std::map<std::string, std::string> replies) {
    const std::lock_guard lock(mutex_);
    replies_ = std::move(replies);
  }
  // The command lines received since the last call.
  std::vector<std::string> take_requests() {
    const std::lock_guard lock(mutex_);
    return std::exchange(requests_, {});
  }

 private:
  void serve() {
    for (;;) {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      std::string line;
      char buffer[256];
      for (ssize_t got; (got = ::read(client, buffer, sizeof(buffer))) > 0;) line.append(buffer, std::size_t(got));
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      std::string reply = R"({"error":"unknown command"})";
      {
        const std::lock_guard lock(mutex_);
        requests_.push_back(line);
        if (const auto found = replies_.find(line); found != replies_.end()) reply = found->second;
      }
      if (!reply.empty()) {
        reply += "\n";
        (void)::write(client, reply.data(), reply.size());
      }
      ::close(client);
    }
  }

  int fd_ = -1;
  std::thread thread_;
  std::mutex mutex_;  // guards replies_, requests_
  std::map<std::string, std::string> replies_;
  std::vector<std::string> requests_;
};

// The real token copy, socket client and channel-reset request in a private support folder;
// ownership, session state, the local refresh and time are the test's.
class RelayTokenLadderTest : public log_test::SupportDirTest {
 protected:
  void SetUp() override {
    SupportDirTest::SetUp();
    (void)log_test::process_text_log_path();
    std::filesystem::create_directories(auth::app_support_dir());
    needs_ = real_token_ladder_needs(std::make_shared<auth::AuthProcessState>(auth::no_auth_health_listener()));
    needs_.service_owns_refresh = [this] { return service_owns_; };
    needs_.lock_names_this_process = [this] { return lock_is_ours_; };
    needs_.session_dead = [this] { return session_dead_; };
    needs_.refusal_error = [] { return std::string("auth_reauth_required"); };
    needs_.refresh_here = [this]() -> Result<std::string> {
      ++refreshes_;
      return refresh_result_;
    };
    needs_.clock = &clock_;
  }

  Result<std::string> run() {
    log_mark_ = std::filesystem::file_size(log_test::process_text_log_path());
    return obtain_access_token(state_, needs_);
  }
  // The text log written by the last run.
  std::string run_log() {
    return log_test::read_text(log_test::process_text_log_path()).substr(log_mark_);
  }
  std::filesystem::path reset_request() const { return auth::app_support_dir() / "ipc_channel_reset.request"; }

  TokenLadderNeeds needs_;
  Rung2ChannelState state_;
  time::VirtualClock clock_;
  bool service_owns_ = true;
  bool lock_is_ours_ = false;
  bool session_dead_ = false;
  Result<std::string> refresh_result_ = Error("refresh failed: invalid_grant");
  int refreshes_ = 0;
  std::uintmax_t log_mark_ = 0;
};

const char* const kUnresponsive =
    "ensure_fresh_access_token: access token not ready \u2014 daemon IPC unresponsive and no cached token";

TEST_F(RelayTokenLadderTest, each_rung_answers_with_its_token_or_its_error_text) {
  struct Case {
    const char* name;
    std::optional<std::string> copy;
    bool service_owns;
    bool lock_is_ours;
    bool session_dead;
    std::optional<std::string> service_reply;  // none: no socket at all
    std::optional<std::string> refresh;        // none: the local refresh fails
    std::string expected;                      // the token, or the error text
    bool expect_token;
    const char* log_line;
    int expected_refreshes;
    std::optional<std::string> copy_after;
  };
  const std::string refused = "ensure_fresh_access_token: refresh failed: invalid_grant";
  const Case cases[] = {
      {"copy hit", "copy-token", true, false, false, R"({"access_token":"svc"})", "local", "copy-token", true,
       "rung=1 outcome=hit source=gui_cached token_len=10", 0, "copy-token"},
      {"blank copy, service hit", "  \n ", true, false, false, R"({"access_token":"svc","rotated":true})", "local",
       "svc", true, "rung=2 outcome=hit source=daemon_ensure_fresh token_len=3", 0, "svc"},
      {"service hit with an empty token", std::nullopt, true, false, false, R"({"access_token":""})", "local", "",
       true, "rung=2 outcome=hit source=daemon_ensure_fresh token_len=0", 0, std::nullopt},
      {"service error ends the run", std::nullopt, true, false, false, R"({"error":"session_expired"})", "local",
       "ensure_fresh_access_token: session_expired", false, "rung=2 outcome=error detail=session_expired", 0,
       std::nullopt},
      {"service reply without a token", std::nullopt, true, false, false, R"({"ok":true})", "local",
       "ensure_fresh_access_token: ensure_fresh_token: missing access_token", false,
       "rung=2 outcome=error detail=ensure_fresh_token: missing access_token", 0, std::nullopt},
      {"service silent", std::nullopt, true, false, false, "", "local", kUnresponsive, false,
       "rung=2 outcome=skipped reason=ipc_channel_unavailable consecutive_timeouts=1 detail=no response from daemon",
       0, std::nullopt},
      {"no service socket", std::nullopt, true, false, false, std::nullopt, "local", kUnresponsive, false,
       "rung=3 owner_inactive read_only_fallback", 0, std::nullopt},
      {"owner here refreshes", std::nullopt, false, false, false, std::nullopt, "fresh", "fresh", true,
       "rung=3 outcome=hit source=owner_local_refresh token_len=5", 1, "fresh"},
      {"owner here, refresh fails at every rung", std::nullopt, false, false, false, std::nullopt, std::nullopt,
       refused, false, "rung=3 outcome=miss detail=refresh failed: invalid_grant", 3, std::nullopt},
      {"session dead", std::nullopt, false, false, true, std::nullopt, "fresh",
       "ensure_fresh_access_token: auth_reauth_required", false, "rung=3 outcome=miss detail=auth_reauth_required",
       0, std::nullopt},
      {"not the owner, read-only refresh", std::nullopt, false, true, false, std::nullopt, "ro", "ro", true,
       "rung=3 outcome=hit source=owner_inactive_read_only token_len=2", 1, "ro"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tunnel::clear_auth_token_file();
    if (c.copy) log_test::write_text(auth::app_support_dir() / "auth_token", *c.copy);
    service_owns_ = c.service_owns;
    lock_is_ours_ = c.lock_is_ours;
    session_dead_ = c.session_dead;
    refresh_result_ = c.refresh ? Result<std::string>(*c.refresh) : Result<std::string>(Error("refresh failed: invalid_grant"));
    refreshes_ = 0;
    state_.consecutive_timeouts = 0;
    state_.first_failure_at.reset();
    std::optional<ScriptedServiceSocket> socket;
    if (c.service_reply) {
      socket.emplace();
      socket->script({{"ensure_fresh_token", *c.service_reply}});
    }
    const auto result = run();
    if (c.expect_token) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(*result, c.expected);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, c.expected);
    }
    EXPECT_NE(run_log().find("[ZELTO] token_ladder " + std::string(c.log_line)), std::string::npos) << run_log();
    EXPECT_EQ(refreshes_, c.expected_refreshes);
    EXPECT_EQ(tunnel::load_auth_token(), c.copy_after);
  }
}

TEST_F(RelayTokenLadderTest, skipped_rung_2_is_logged_in_order_and_the_owner_flip_is_written) {
  service_owns_ = false;
  refresh_result_ = std::string("fresh");
  ASSERT_TRUE(run());
  const std::string log = run_log();
  const auto miss = log.find("rung=1 outcome=miss source=gui_cached");
  const auto skipped = log.find("[ZELTO] token_ladder_rung_skipped rung=2 reason=owner_inactive");
  const auto outcome = log.find("rung=2 outcome=skipped service_owns_refresh=false reason=owner_inactive");
  const auto flip = log.find("rung=3 owner_local_refresh reason=owner_inactive");
  ASSERT_NE(miss, std::string::npos);
  ASSERT_NE(flip, std::string::npos);
  EXPECT_LT(miss, skipped);
  EXPECT_LT(skipped, outcome);
  EXPECT_LT(outcome, flip);
  EXPECT_NE(log.find("auth_owner_flip"), std::string::npos) << log;
}

// Each step runs the ladder at a moment of the virtual clock with the socket scripted so; the
// socket sees exactly `requests`.
struct StreakStep {
  std::chrono::milliseconds at;
  std::map<std::string, std::string> replies;
  std::vector<std::string> requests;
  const char* log_line;
  bool expect_token;
  std::uint32_t count_after;
  bool reset_requested;
};

TEST_F(RelayTokenLadderTest, two_channel_failures_skip_rung_2_until_a_ping_is_answered) {
  ScriptedServiceSocket socket;
  const StreakStep steps[] = {
      {0s, {{"ensure_fresh_token", ""}}, {"ensure_fresh_token"}, "consecutive_timeouts=1", false, 1, false},
      {1s, {{"ensure_fresh_token", ""}}, {}, "reason=rung_backoff", false, 1, false},
      {3s, {{"ensure_fresh_token", ""}}, {"ensure_fresh_token"}, "consecutive_timeouts=2", false, 2, false},
      {10s, {{"ping", ""}}, {"ping"}, "reason=consecutive_channel_failures", false, 2, false},
      {20s, {{"ping", R"({"pong":true})"}, {"ensure_fresh_token", R"({"access_token":"back"})"}},
       {"ping", "ensure_fresh_token"}, "rung=2 outcome=hit source=daemon_ensure_fresh", true, 0, false},
  };
  const auto start = clock_.now_steady();
  for (const StreakStep& step : steps) {
    SCOPED_TRACE(step.at.count());
    clock_.advance(start + step.at - clock_.now_steady());
    tunnel::clear_auth_token_file();
    socket.script(step.replies);
    const auto result = run();
    EXPECT_EQ(bool(result), step.expect_token);
    if (!step.expect_token) {
      EXPECT_EQ(result.error().message, kUnresponsive);
    }
    EXPECT_EQ(socket.take_requests(), step.requests);
    EXPECT_NE(run_log().find(step.log_line), std::string::npos) << run_log();
    EXPECT_EQ(state_.consecutive_timeouts.load(), step.count_after);
    EXPECT_EQ(std::filesystem::exists(reset_request()), step.reset_requested);
  }
}

TEST_F(RelayTokenLadderTest, a_streak_of_60_seconds_tries_rung_2_again_and_asks_for_a_channel_reset) {
  ScriptedServiceSocket socket;
  const std::map<std::string, std::string> silent = {{"ensure_fresh_token", ""}, {"ping", ""}};
  const StreakStep steps[] = {
      {0s, silent, {"ensure_fresh_token"}, "consecutive_timeouts=1", false, 1, false},
      {3s, silent, {"ensure_fresh_token"}, "consecutive_timeouts=2", false, 2, false},
      {30s, silent, {"ping"}, "reason=consecutive_channel_failures", false, 2, false},
      {61s, silent, {"ensure_fresh_token"}, "consecutive_timeouts=3", false, 0, true},
      // The reset started a new streak: no back-off left over from the old one.
      {62s, silent, {"ensure_fresh_token"}, "consecutive_timeouts=1", false, 1, true},
  };
  const auto start = clock_.now_steady();
  for (const StreakStep& step : steps) {
    SCOPED_TRACE(step.at.count());
    clock_.advance(start + step.at - clock_.now_steady());
    socket.script(step.replies);
    const auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, kUnresponsive);
    EXPECT_EQ(socket.take_requests(), step.requests);
    EXPECT_NE(run_log().find(step.log_line), std::string::npos) << run_log();
    EXPECT_EQ(state_.consecutive_timeouts.load(), step.count_after);
    EXPECT_EQ(std::filesystem::exists(reset_request()), step.reset_requested);
  }
  const auto request = nlohmann::json::parse(log_test::read_text(reset_request()));
  EXPECT_EQ(request["new_fp"], "none");
  EXPECT_EQ(request["old_fp"], "none");
}

TEST_F(RelayTokenLadderTest, two_failed_pings_ask_for_a_channel_reset_that_names_the_stored_refresh_token) {
  const std::string token = "refresh-token-of-the-ladder-test-1";
  log_test::write_text(auth::app_support_dir() / "auth.json",
                       nlohmann::json{{"email", "a@example.com"}, {"refresh_token", token}, {"user_id", "user-1"}}.dump());
  ScriptedServiceSocket socket;
  const std::map<std::string, std::string> silent = {{"ensure_fresh_token", ""}, {"ping", ""}};
  const StreakStep steps[] = {
      {0s, silent, {"ensure_fresh_token"}, "consecutive_timeouts=1", false, 1, false},
      {3s, silent, {"ensure_fresh_token"}, "consecutive_timeouts=2", false, 2, false},
      {10s, silent, {"ping"}, "reason=consecutive_channel_failures", false, 2, false},
      {20s, silent, {"ping"}, "reason=consecutive_channel_failures", false, 2, true},
  };
  const auto start = clock_.now_steady();
  for (const StreakStep& step : steps) {
    SCOPED_TRACE(step.at.count());
    clock_.advance(start + step.at - clock_.now_steady());
    socket.script(step.replies);
    ASSERT_FALSE(run());
    EXPECT_EQ(socket.take_requests(), step.requests);
    EXPECT_NE(run_log().find(step.log_line), std::string::npos) << run_log();
    EXPECT_EQ(std::filesystem::exists(reset_request()), step.reset_requested);
  }
  const auto request = nlohmann::json::parse(log_test::read_text(reset_request()));
  EXPECT_EQ(request["old_fp"], auth::token_fp(token));
  EXPECT_EQ(request["new_fp"], "none");
}

TEST_F(RelayTokenLadderTest, the_back_off_ends_at_2_seconds_and_the_skip_after_a_60_second_streak) {
  ScriptedServiceSocket socket;
  std::vector<std::chrono::milliseconds> ensure_fresh_limits;
  needs_.query_service = [&, real = needs_.query_service](std::string_view command, std::chrono::milliseconds limit) {
    if (command == "ensure_fresh_token") ensure_fresh_limits.push_back(limit);
    return real(command, limit);
  };
  const std::map<std::string, std::string> silent = {{"ensure_fresh_token", ""}, {"ping", ""}};
  const StreakStep steps[] = {
      {0ms, silent, {"ensure_fresh_token"}, "consecutive_timeouts=1", false, 1, false},
      {1999ms, silent, {}, "reason=rung_backoff", false, 1, false},
      {2000ms, silent, {"ensure_fresh_token"}, "consecutive_timeouts=2", false, 2, false},
      {59999ms, silent, {"ping"}, "reason=consecutive_channel_failures", false, 2, false},
      {60000ms, silent, {"ensure_fresh_token"}, "consecutive_timeouts=3", false, 0, true},
  };
  const auto start = clock_.now_steady();
  for (const StreakStep& step : steps) {
    SCOPED_TRACE(step.at.count());
    clock_.advance(start + step.at - clock_.now_steady());
    socket.script(step.replies);
    const auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(socket.take_requests(), step.requests);
    EXPECT_NE(run_log().find(step.log_line), std::string::npos) << run_log();
    EXPECT_EQ(state_.consecutive_timeouts.load(), step.count_after);
    EXPECT_EQ(std::filesystem::exists(reset_request()), step.reset_requested);
  }
  EXPECT_EQ(ensure_fresh_limits, std::vector<std::chrono::milliseconds>(3, 15s)) << "the service is given 15 s to answer";
}

}  // namespace
}  // namespace corvane::zelto_bridge
