// The supervised loop's schedule on a virtual clock: when each connect attempt starts after
// each way a session ends, how a wake cuts waits short, and which ends cost the token copy.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "common/time.hpp"
#include "remote/relay_supervised_loop.hpp"

namespace corvane::zelto_bridge {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

constexpr const char* kRefused401 = R"(websocket HTTP 401 Unauthorized body=Some("unauthorized"))";
constexpr const char* kError = "websocket stream ended";
constexpr const char* kSuperseded = "bridge superseded";
constexpr const char* kReconnect = "auth lifecycle reconnect requested";

TEST(RelaySessionEnd, only_a_refused_upgrade_status_counts_as_401) {
  struct Case {
    const char* end_text;
    SessionEndReason reason;
  };
  const Case cases[] = {
      {kRefused401, SessionEndReason::unauthorized},
      {R"(websocket HTTP 401 Unauthorized body=Some("bridge superseded"))", SessionEndReason::unauthorized},
      {"websocket closed: code=4401 reason=unauthorized", SessionEndReason::error},
      {R"(websocket HTTP 500 Internal Server Error body=Some("upstream said 401"))", SessionEndReason::error},
      {"websocket HTTP 4010 Odd body=None", SessionEndReason::error},
      {kSuperseded, SessionEndReason::bridge_superseded},
      {kReconnect, SessionEndReason::auth_lifecycle_reconnect},
      {"ZELTO init ack timeout", SessionEndReason::error},
      {"ensure_fresh_access_token: auth_reauth_required", SessionEndReason::error},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_session_end(c.end_text), c.reason) << c.end_text;
}

TEST(RelaySessionEnd, backoff_runs_1_2_5_then_15_seconds) {
  const std::pair<std::uint32_t, std::chrono::seconds> cases[] = {
      {0, 1s}, {1, 1s}, {2, 2s}, {3, 5s}, {4, 15s}, {9, 15s}, {UINT32_MAX, 15s}};
  for (const auto& [failures, wait] : cases) EXPECT_EQ(backoff_wait(failures), wait) << failures;
}

// Drives the loop on a virtual clock: waits move the clock (to the next scripted wake when
// that comes first), sessions end with the scripted texts at once, and the loop is stopped
// after the last one.
class ScriptedLoop {
 public:
  ScriptedLoop(std::vector<std::string> sessions, std::vector<milliseconds> wakes, milliseconds auth_ready_at)
      : sessions_(sessions.begin(), sessions.end()), wakes_(wakes.begin(), wakes.end()), auth_ready_at_(auth_ready_at) {}

  void run() {
    auto [sender, receiver] = watch::channel<std::uint64_t>(0);
    RelayLoopNeeds needs;
    needs.auth_store_ready = [this]() -> Status {
      if (now() >= auth_ready_at_) return {};
      return Error("auth.json missing user_id");
    };
    needs.run_session = [this](watch::Receiver<std::uint64_t>&) {
      attempts.push_back(now());
      std::string end = sessions_.front();
      sessions_.pop_front();
      if (sessions_.empty()) stop_.request_stop();
      return end;
    };
    needs.clear_token_copy = [this] { copies_cleared.push_back(now()); };
    needs.machine_id = [] { return std::string("host-1"); };
    needs.wait = [this](watch::Receiver<std::uint64_t>&, std::optional<milliseconds> limit) {
      while (!wakes_.empty() && wakes_.front() < now()) wakes_.pop_front();
      if (!wakes_.empty() && (!limit || wakes_.front() <= now() + *limit)) {
        clock_.advance(wakes_.front() - now());
        wakes_.pop_front();
        return WakeWaitOutcome::woken;
      }
      EXPECT_TRUE(limit.has_value()) << "an endless hold with no wake left";
      clock_.advance(limit.value_or(milliseconds(0)));
      return WakeWaitOutcome::elapsed;
    };
    run_supervised_loop(needs, receiver, stop_.get_token());
  }

  milliseconds now() const { return std::chrono::duration_cast<milliseconds>(clock_.now_steady() - start_); }

  std::vector<milliseconds> attempts;
  std::vector<milliseconds> copies_cleared;

 private:
  time::VirtualClock clock_;
  time::SteadyTime start_ = clock_.now_steady();
  std::deque<std::string> sessions_;
  std::deque<milliseconds> wakes_;
  milliseconds auth_ready_at_;
  std::stop_source stop_;
};

TEST(RelaySupervisedLoop, attempts_follow_the_backoff_schedule_and_wakes_cut_every_wait) {
  struct Case {
    const char* name;
    std::vector<std::string> sessions;
    std::vector<milliseconds> wakes;
    milliseconds auth_ready_at;
    std::vector<milliseconds> attempts;
    std::vector<milliseconds> copies_cleared;
  };
  const Case cases[] = {
      {"failures wait 1, 2, 5, 15, 15 s",
       {kError, kError, kError, kError, kError, kError},
       {},
       0ms,
       {0ms, 1s, 3s, 8s, 23s, 38s},
       {}},
      {"a wake during the 15 s wait connects at once",
       {kError, kError, kError, kError, kError},
       {10s},
       0ms,
       {0ms, 1s, 3s, 8s, 10s},
       {}},
      {"a reconnect request resets the count: the next wait is 1 s again",
       {kError, kError, kError, kReconnect, kError, kError},
       {},
       0ms,
       {0ms, 1s, 3s, 8s, 9s, 10s},
       {}},
      {"superseded holds until a wake, then connects with no wait and the count at 0",
       {kError, kError, kSuperseded, kError, kError},
       {100s},
       0ms,
       {0ms, 1s, 3s, 100s, 101s},
       {}},
      {"a refused 401 upgrade deletes the copy and counts as a failure",
       {kRefused401, kRefused401, kError},
       {},
       0ms,
       {0ms, 1s, 3s},
       {0ms, 1s}},
      {"a close with 4401 keeps the copy",
       {"websocket closed: code=4401 reason=unauthorized", kError},
       {},
       0ms,
       {0ms, 1s},
       {}},
      {"no sign-in: checked again each second",
       {kError},
       {},
       2500ms,
       {3s},
       {}},
      {"no sign-in: checked every second, a wake with a sign-in connects at once",
       {kError},
       {2500ms},
       2500ms,
       {2500ms},
       {}},
  };
  for (const Case& c : cases) {
    ScriptedLoop loop(c.sessions, c.wakes, c.auth_ready_at);
    loop.run();
    EXPECT_EQ(loop.attempts, c.attempts) << c.name;
    EXPECT_EQ(loop.copies_cleared, c.copies_cleared) << c.name;
  }
}

}  // namespace
}  // namespace corvane::zelto_bridge
