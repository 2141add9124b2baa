#include "discovery/discovery_recovery.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/discovery_log_capture.hpp"

namespace corvane::discovery_recovery {
namespace {

using namespace std::chrono_literals;
using Outcome = RecoveryRunOutcome;

// Runs a request whose burst finishes at once with `resolved`; answers its outcome.
Outcome request(RecoveryState& state, bool resolved, int* bursts = nullptr) {
  std::optional<Outcome> outcome;
  state.run(
      [resolved, bursts](BurstDone done) {
        if (bursts) ++*bursts;
        done(resolved);
      },
      [&outcome](Outcome value) { outcome = value; });
  EXPECT_TRUE(outcome.has_value());
  return outcome.value_or(Outcome::Coalesced);
}

TEST(RecoveryAdmission, concurrent_requests_wait_for_the_running_burst_and_coalesce) {
  time::VirtualClock clock;
  auto state = RecoveryState::create(clock);
  std::optional<BurstDone> pending;
  std::vector<Outcome> outcomes;
  int bursts = 0;
  const auto start = [&] {
    state->run(
        [&](BurstDone done) {
          ++bursts;
          pending.emplace(std::move(done));
        },
        [&](Outcome value) { outcomes.push_back(value); });
  };
  start();
  start();
  start();
  EXPECT_EQ(bursts, 1);
  EXPECT_TRUE(outcomes.empty());
  (*pending)(true);
  // The waiters are woken as the burst ends, before the admitted request answers.
  EXPECT_EQ(outcomes, (std::vector<Outcome>{Outcome::Coalesced, Outcome::Coalesced, Outcome::Resolved}));
  EXPECT_FALSE(state->is_in_flight());
}

TEST(RecoveryAdmission, unresolved_bursts_back_off_10_20_40_then_60_seconds) {
  const auto text_log = discovery_test::watch_text_log();
  time::VirtualClock clock;
  auto state = RecoveryState::create(clock);
  const std::vector<std::chrono::seconds> delays = {10s, 20s, 40s, 60s, 60s};
  for (std::size_t i = 0; i < delays.size(); ++i) {
    EXPECT_EQ(request(*state, false), Outcome::CompletedUnresolved) << i;
    clock.advance(delays[i] - 1s);
    int bursts = 0;
    EXPECT_EQ(request(*state, false, &bursts), Outcome::SkippedBackoff) << i;
    EXPECT_EQ(bursts, 0);
    clock.advance(1s);
  }
  const auto warnings = text_log.lines_with("[Discovery] recovery unresolved — backing off");
  ASSERT_EQ(warnings.size(), 5u);
  const std::vector<std::string> expected = {"10s (level=1)", "20s (level=2)", "40s (level=3)", "60s (level=4)",
                                             "60s (level=5)"};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NE(warnings[i].find(expected[i]), std::string::npos) << warnings[i];
  }
}

TEST(RecoveryAdmission, remaining_back_off_is_measured_from_the_end_of_the_burst) {
  time::VirtualClock clock;
  auto state = RecoveryState::create(clock);
  EXPECT_EQ(state->backoff_remaining(clock.now_steady()), std::nullopt);
  request(*state, false);
  clock.advance(5s);
  EXPECT_EQ(state->backoff_remaining(clock.now_steady()), std::chrono::steady_clock::duration(5s));
  EXPECT_EQ(request(*state, false), Outcome::SkippedBackoff);
  clock.advance(4700ms);
  EXPECT_EQ(state->backoff_remaining(clock.now_steady()), std::chrono::steady_clock::duration(300ms));
  clock.advance(300ms);
  EXPECT_EQ(state->backoff_remaining(clock.now_steady()), std::nullopt);
  clock.advance(1s);
  EXPECT_EQ(request(*state, true), Outcome::Resolved);
}

TEST(RecoveryAdmission, a_resolved_burst_clears_the_back_off_and_the_failure_count) {
  time::VirtualClock clock;
  auto state = RecoveryState::create(clock);
  request(*state, false);
  clock.advance(10s);
  request(*state, false);
  clock.advance(20s);
  EXPECT_EQ(request(*state, true), Outcome::Resolved);
  EXPECT_EQ(state->consecutive_failures(), 0u);
  EXPECT_EQ(request(*state, false), Outcome::CompletedUnresolved);  // admitted at once
  clock.advance(9s);
  EXPECT_EQ(request(*state, true), Outcome::SkippedBackoff);
  clock.advance(1s);
  EXPECT_EQ(request(*state, true), Outcome::Resolved);
}

TEST(RecoveryAdmission, an_abandoned_or_failing_burst_ends_unresolved_and_wakes_the_waiters) {
  time::VirtualClock clock;
  auto state = RecoveryState::create(clock);
  std::optional<BurstDone> pending;
  std::vector<Outcome> outcomes;
  state->run([&](BurstDone done) { pending.emplace(std::move(done)); },
             [&](Outcome value) { outcomes.push_back(value); });
  state->run([](BurstDone) { ADD_FAILURE() << "second burst started"; },
             [&](Outcome value) { outcomes.push_back(value); });
  pending.reset();  // the request that ran the burst went away
  EXPECT_EQ(outcomes, (std::vector<Outcome>{Outcome::Coalesced, Outcome::CompletedUnresolved}));
  EXPECT_FALSE(state->is_in_flight());
  EXPECT_EQ(state->consecutive_failures(), 1u);

  clock.advance(10s);
  outcomes.clear();
  state->run([](BurstDone) { throw std::runtime_error("burst failed"); },
             [&](Outcome value) { outcomes.push_back(value); });
  EXPECT_EQ(outcomes, (std::vector<Outcome>{Outcome::CompletedUnresolved}));
  EXPECT_FALSE(state->is_in_flight());
}

TEST(RecoveryAdmission, requests_racing_a_burst_from_other_threads_are_all_answered) {
  time::VirtualClock clock;
  auto state = RecoveryState::create(clock);
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> answered{0};
    std::atomic<int> bursts{0};
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        state->run(
            [&](BurstDone done) {
              ++bursts;
              std::this_thread::yield();
              done(true);
            },
            [&](Outcome) { ++answered; });
      });
    }
    threads.clear();
    EXPECT_EQ(answered.load(), 4) << round;
    EXPECT_GE(bursts.load(), 1);
    EXPECT_FALSE(state->is_in_flight());
  }
}

}  // namespace
}  // namespace corvane::discovery_recovery
