// The service's token refresh loop, turn by turn on a virtual clock: when a held access token
// is kept or refreshed, and how each kind of failure backs off, gives up or halts.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/auth_credentials.hpp"
#include "auth/dead_refresh_fps.hpp"
#include "auth/session_dead.hpp"
#include "service_control/service_handoff_scope.hpp"
#include "auth/token_fp.hpp"
#include "common/base64.hpp"
#include "token_refresh_loop.hpp"

namespace corvane::service_auth {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

const std::string kRefreshToken = "refresh-token-aaaaaaaaaaaa";

std::string jwt_expiring_at(std::int64_t exp) {
  std::string payload = base64::encode("{\"exp\":" + std::to_string(exp) + "}");
  for (char& c : payload) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!payload.empty() && payload.back() == '=') payload.pop_back();
  return "eyJhbGciOiJIUzI1NiJ9." + payload + ".c2ln";
}

// Every wait the loop asks for, as "sleep N" (not cut short) or "wait N" (a wake-up may end
// it); each moves the clock by its length.
class RecordedWaits final : public RefreshLoopWaits {
 public:
  explicit RecordedWaits(time::VirtualClock& clock) : clock_(clock) {}
  void sleep(seconds duration) override { record("sleep", duration); }
  bool sleep_or_force(seconds duration) override {
    record("wait", duration);
    return false;
  }
  // Runs once, after the next wait of either kind.
  std::function<void()> after_next_wait;
  bool stopped() const override { return false; }
  std::vector<std::string> taken() { return std::exchange(waits_, {}); }

 private:
  void record(const char* kind, seconds duration) {
    waits_.push_back(std::string(kind) + " " + std::to_string(duration.count()));
    clock_.advance(duration);
    if (after_next_wait) std::exchange(after_next_wait, nullptr)();
  }
  time::VirtualClock& clock_;
  std::vector<std::string> waits_;
};

class RefreshLoopTurns : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("corvane-refresh-loop-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("CORVANE_SUPPORT_DIR", dir_.c_str(), 1);
    std::ofstream(dir_ / "auth.json") << *auth::serialize_auth_credentials({kRefreshToken, "user-1", "a@example.com"});
  }
  void TearDown() override {
    ::unsetenv("CORVANE_SUPPORT_DIR");
    fs::remove_all(dir_);
  }

  // A loop whose refreshes answer `answers` in turn (then succeed with a fresh token).
  TokenRefreshLoop make_loop(std::vector<Result<auth::RefreshOutcome>> answers) {
    RefreshLoopInputs inputs;
    inputs.store = store_;
    inputs.auth_process = sign_in_;
    inputs.notify = [this](std::optional<std::string> token) { published_.push_back(token.value_or("")); };
    inputs.refresh = [this, answers = std::move(answers)](const auth::AuthCredentials& sent) mutable {
      EXPECT_EQ(sent.refresh_token, kRefreshToken);
      const std::size_t at = refreshes_++;
      if (at < answers.size()) return answers[at];
      return Result<auth::RefreshOutcome>(auth::RefreshOutcome{"access-new", kRefreshToken, false});
    };
    return TokenRefreshLoop(std::move(inputs), waits_);
  }

  std::int64_t now_unix() const { return time::unix_seconds(clock_.now_system()); }

  fs::path dir_;
  time::VirtualClock clock_;
  RecordedWaits waits_{clock_};
  auth::LiveTokenHandle store_ = std::make_shared<auth::LiveTokenStore>(clock_);
  std::shared_ptr<auth::AuthProcessState> sign_in_ = std::make_shared<auth::AuthProcessState>(auth::no_auth_health_listener());
  std::size_t refreshes_ = 0;
  std::vector<std::string> published_;
};

TEST_F(RefreshLoopTurns, keeps_a_token_with_more_than_900_seconds_left_and_refreshes_at_900) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> seconds_left;  // none: a token without an exp claim
    bool refreshes;
    std::vector<std::string> waits;
  };
  const Case cases[] = {
      {"901 s left", 901, false, {"wait 1"}},
      {"900 s left", 900, true, {"wait 3000"}},
      {"two hours left", 7200, false, {"wait 3000"}},
      {"no exp claim", std::nullopt, true, {"wait 3000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    refreshes_ = 0;
    published_.clear();
    store_->store(c.seconds_left ? jwt_expiring_at(now_unix() + *c.seconds_left) : std::string("opaque-token"));
    auto loop = make_loop({});
    loop.run_turn();
    EXPECT_EQ(refreshes_, c.refreshes ? 1u : 0u);
    EXPECT_EQ(waits_.taken(), c.waits);
    if (c.refreshes) {
      EXPECT_EQ(store_->snapshot()->token, "access-new");
      EXPECT_EQ(published_, std::vector<std::string>{"access-new"});
    }
  }
}

TEST_F(RefreshLoopTurns, failures_back_off_by_kind_then_give_up_or_halt) {
  struct Case {
    const char* name;
    const char* error;
    std::vector<std::vector<std::string>> waits_per_turn;
    bool fp_dead_after;
  };
  const Case cases[] = {
      {"transient", "refresh timed out after 8s", {{"sleep 30"}, {"sleep 60"}, {}}, false},
      {"permanent", "invalid_grant", {{"sleep 2", "wait 2"}, {"sleep 2", "wait 4"}, {"sleep 2"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in_ = std::make_shared<auth::AuthProcessState>(auth::no_auth_health_listener());
    refreshes_ = 0;
    store_->store("opaque-token");
    auto loop = make_loop({fail(c.error), fail(c.error), fail(c.error)});
    for (std::size_t turn = 0; turn < c.waits_per_turn.size(); ++turn) {
      SCOPED_TRACE(turn + 1);
      EXPECT_TRUE(store_->snapshot().has_value());
      loop.run_turn();
      EXPECT_EQ(waits_.taken(), c.waits_per_turn[turn]);
    }
    EXPECT_EQ(refreshes_, 3u);
    // The third failure drops the live token and starts counting afresh; auth.json stays.
    EXPECT_FALSE(store_->snapshot().has_value());
    EXPECT_EQ(loop.transient_failures(), 0u);
    EXPECT_EQ(loop.permanent_failures(), 0u);
    EXPECT_EQ(auth::is_refresh_fp_dead(sign_in_->dead_refresh, auth::token_fp(kRefreshToken)), c.fp_dead_after);
    EXPECT_TRUE(fs::exists(dir_ / "auth.json"));
  }
}

TEST_F(RefreshLoopTurns, a_success_resets_the_failure_counts) {
  store_->store("opaque-token");
  auto loop = make_loop({fail("connect failed"), fail("invalid_grant")});
  loop.run_turn();
  loop.run_turn();
  EXPECT_EQ(loop.transient_failures(), 2u);
  EXPECT_EQ(loop.permanent_failures(), 1u);
  waits_.taken();
  loop.run_turn();
  EXPECT_EQ(loop.transient_failures(), 0u);
  EXPECT_EQ(loop.permanent_failures(), 0u);
  EXPECT_EQ(waits_.taken(), std::vector<std::string>{"wait 3000"});
}

// The turns that do not refresh, and how long each waits: 5 s polls while the session is over
// or the family is dead, 30 s while auth.json cannot be read or another process owns refresh.
TEST_F(RefreshLoopTurns, turns_that_cannot_refresh_poll_at_their_own_pace) {
  const std::string other_family = "refresh-token-other-dddddd";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> waits;
    std::size_t refreshes;
  };
  const Case cases[] = {
      {"signed out",
       [this] {
         fs::remove(dir_ / "auth.json");
         auth::mark_session_expired(sign_in_->session_dead, sign_in_->health, "clear_credentials");
       },
       {"wait 5"}, 0},
      {"the family on disk is dead",
       [&, this] {
         auth::mark_refresh_fp_dead(sign_in_->dead_refresh, sign_in_->health, auth::token_fp(kRefreshToken));
         waits_.after_next_wait = [&, this] {
           std::ofstream(dir_ / "auth.json") << *auth::serialize_auth_credentials({other_family, "user-1", "a@example.com"});
         };
       },
       {"wait 5"}, 0},
      {"auth.json unreadable until rewritten",
       [this] {
         fs::remove(dir_ / "auth.json");
         waits_.after_next_wait = [this] {
           std::ofstream(dir_ / "auth.json") << *auth::serialize_auth_credentials({kRefreshToken, "user-1", "a@example.com"});
         };
       },
       {"sleep 30", "wait 3000"}, 1},
      {"a hand-off gives refresh to the service", [] {}, {"sleep 30"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in_ = std::make_shared<auth::AuthProcessState>(auth::no_auth_health_listener());
    std::ofstream(dir_ / "auth.json") << *auth::serialize_auth_credentials({kRefreshToken, "user-1", "a@example.com"});
    refreshes_ = 0;
    store_->clear();
    c.arrange();
    std::optional<daemon::ServiceHandoffScope> handoff;
    if (std::string_view(c.name).starts_with("a hand-off")) handoff.emplace(sign_in_->service_handoff);
    auto loop = make_loop({});
    loop.run_turn();
    EXPECT_EQ(waits_.taken(), c.waits);
    EXPECT_EQ(refreshes_, c.refreshes);
  }
}

TEST_F(RefreshLoopTurns, only_the_exact_session_over_texts_skip_the_failure_back_off) {
  const struct {
    const char* error;
    std::vector<std::string> waits;
    std::uint64_t transient;
  } cases[] = {
      {"session_expired", {}, 0},
      {"auth_reauth_required", {}, 0},
      {"session_expired: and more", {"sleep 30"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    refreshes_ = 0;
    store_->store("opaque-token");
    auto loop = make_loop({fail(c.error)});
    loop.run_turn();
    EXPECT_EQ(waits_.taken(), c.waits);
    EXPECT_EQ(loop.transient_failures(), c.transient);
  }
}

TEST_F(RefreshLoopTurns, a_new_family_on_disk_is_refreshed_at_once_instead_of_serving_the_old_familys_token) {
  const std::string rotated = "refresh-token-rotated-cccccc";
  auto loop = make_loop({auth::RefreshOutcome{"access-old-family", rotated, true}});
  loop.run_turn();
  EXPECT_EQ(loop.last_written_fp(), auth::token_fp(rotated));
  store_->store(jwt_expiring_at(now_unix() + 7200));
  waits_.taken();

  // Another account signs in on disk; the held token was granted to the family it replaced.
  std::ofstream(dir_ / "auth.json") << *auth::serialize_auth_credentials({kRefreshToken, "user-2", "b@example.com"});
  loop.run_turn();
  EXPECT_EQ(refreshes_, 2u);
  EXPECT_EQ(store_->snapshot()->token, "access-new");
  EXPECT_EQ(loop.last_written_fp(), auth::token_fp(kRefreshToken));
}

TEST_F(RefreshLoopTurns, the_start_up_hold_off_comes_once_before_the_first_refresh) {
  RefreshLoopInputs inputs;
  inputs.store = store_;
  inputs.startup_holdoff = seconds(45);
  inputs.refresh = [this](const auth::AuthCredentials&) {
    ++refreshes_;
    return Result<auth::RefreshOutcome>(auth::RefreshOutcome{"access-new", kRefreshToken, false});
  };
  TokenRefreshLoop loop(std::move(inputs), waits_);
  loop.run_turn();
  loop.run_turn();
  EXPECT_EQ(waits_.taken(), (std::vector<std::string>{"sleep 45", "wait 3000", "wait 3000"}));
  EXPECT_EQ(refreshes_, 2u);
}

TEST_F(RefreshLoopTurns, a_zero_hold_off_counts_as_none) {
  RefreshLoopInputs inputs;
  inputs.store = store_;
  inputs.startup_holdoff = seconds(0);
  inputs.refresh = [](const auth::AuthCredentials&) {
    return Result<auth::RefreshOutcome>(auth::RefreshOutcome{"access-new", kRefreshToken, false});
  };
  TokenRefreshLoop loop(std::move(inputs), waits_);
  loop.run_turn();
  EXPECT_EQ(waits_.taken(), std::vector<std::string>{"wait 3000"});
}

TEST(RefreshLoopTimingsTest, an_override_is_a_whole_number_of_seconds_from_1_to_86400) {
  const struct {
    const char* text;
    std::chrono::seconds margin;
  } cases[] = {
      {"1", seconds(1)},         {"86400", seconds(86400)}, {"86401", seconds(900)},
      {"0", seconds(900)},       {"-5", seconds(900)},      {"12s", seconds(900)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ::setenv("CORVANE_TOKEN_REFRESH_MARGIN_SECS", c.text, 1);
    EXPECT_EQ(refresh_loop_timings_from_env().refresh_margin, c.margin);
  }
  ::unsetenv("CORVANE_TOKEN_REFRESH_MARGIN_SECS");
  const RefreshLoopTimings defaults = refresh_loop_timings_from_env();
  EXPECT_EQ(defaults.max_sleep, seconds(3000));
  EXPECT_EQ(defaults.refresh_margin, seconds(900));
  EXPECT_EQ(defaults.file_retry, seconds(30));
  EXPECT_EQ(defaults.session_poll, seconds(5));
  EXPECT_EQ(defaults.transient_backoff, seconds(30));
  EXPECT_EQ(defaults.permanent_pause, seconds(2));
}

TEST(ForceRefreshChannelTest, holds_eight_wake_ups_and_a_wait_takes_one) {
  ForceRefreshChannel channel;
  for (int i = 0; i < ForceRefreshChannel::kCapacity; ++i) EXPECT_TRUE(channel.try_send());
  EXPECT_FALSE(channel.try_send());
  std::stop_source stop;
  EXPECT_TRUE(channel.wait_for(std::chrono::hours(1), stop.get_token()));
  EXPECT_TRUE(channel.try_send());
  ForceRefreshChannel empty;
  EXPECT_FALSE(empty.wait_for(std::chrono::milliseconds(10), stop.get_token()));
}

}  // namespace
}  // namespace corvane::service_auth
