#include "auth/auth_refresh_inflight.hpp"

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/discovery_log_capture.hpp"

namespace corvane::auth::auth_refresh_inflight {
namespace {

using namespace std::chrono_literals;

// Polls `condition` for up to two seconds.
template <typename Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(RefreshSlot, a_second_caller_waits_counted_once_and_takes_the_slot_on_release) {
  time::VirtualClock clock;
  RefreshSlot slot(clock);
  const auto first = slot.try_acquire().generation;
  ASSERT_EQ(first, 1u);

  std::atomic<std::uint64_t> second{0};
  std::jthread waiter([&] { second = slot.acquire_blocking(); });
  ASSERT_TRUE(eventually([&] { return slot.coalesce_count() == 1; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(second.load(), 0u);
  EXPECT_EQ(slot.coalesce_count(), 1u);

  slot.release_if_owner(*first);
  ASSERT_TRUE(eventually([&] { return second.load() != 0; }));
  EXPECT_EQ(second.load(), 2u);
  EXPECT_TRUE(slot.in_flight());
  EXPECT_EQ(slot.coalesce_count(), 0u);
}

TEST(RefreshSlot, concurrent_callers_run_one_at_a_time_and_none_is_lost) {
  RefreshSlot slot;
  std::atomic<int> holding{0};
  std::atomic<int> most_at_once{0};
  std::mutex generations_mutex;
  std::set<std::uint64_t> generations;
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < 8; ++i) {
      callers.emplace_back([&] {
        for (int round = 0; round < 20; ++round) {
          const auto generation = slot.acquire_blocking();
          const int now_holding = ++holding;
          int seen = most_at_once.load();
          while (now_holding > seen && !most_at_once.compare_exchange_weak(seen, now_holding)) {
          }
          std::this_thread::yield();
          --holding;
          {
            std::lock_guard lock(generations_mutex);
            generations.insert(generation);
          }
          slot.release_if_owner(generation);
        }
      });
    }
  }
  EXPECT_EQ(most_at_once.load(), 1);
  EXPECT_EQ(generations.size(), 160u);
  EXPECT_FALSE(slot.in_flight());
}

TEST(RefreshSlot, a_hung_holder_is_broken_after_its_deadline_and_its_late_release_does_nothing) {
  time::VirtualClock clock;
  RefreshSlot slot(clock);
  auto text_log = discovery_test::watch_text_log();
  auto beacons = discovery_test::watch_diagnostic_log();
  const auto hung = *slot.try_acquire().generation;

  clock.advance(119s);
  EXPECT_FALSE(slot.break_stale_if_needed());
  EXPECT_TRUE(slot.in_flight());
  EXPECT_EQ(slot.generation(), hung);

  clock.advance(1s);
  const auto next = slot.try_acquire().generation;  // breaks the stale holder first
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, hung + 2);
  EXPECT_EQ(text_log.lines_with("[Auth:lifecycle] refresh in-flight stale >120s — forcible break (fixture 211246Z class)")
                .size(),
            1u);
  const auto written = beacons.lines_with("auth_refresh_in_flight_stale_broken");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_NE(written[0].find(R"("data":{"event":"auth_refresh_in_flight_stale_broken","stale_secs":120})"),
            std::string::npos)
      << written[0];

  slot.release_if_owner(hung);
  EXPECT_TRUE(slot.in_flight());
  slot.release_if_owner(*next);
  EXPECT_FALSE(slot.in_flight());
}

TEST(RefreshSlot, forced_releases_wake_waiters_write_their_beacon_and_move_the_generation_on) {
  struct Case {
    std::string name;
    std::function<void(RefreshSlot&)> release;
    std::string beacon;  // the data object, exactly
  };
  const std::vector<Case> cases = {
      {"http time-out", [](RefreshSlot& slot) { slot.abort_on_http_timeout("refresh_rotate_and_persist", "ab12cd34"); },
       R"("data":{"caller":"refresh_rotate_and_persist","event":"auth_refresh_timeout","fp":"ab12cd34","timeout_secs":8},"level":"error")"},
      {"write-back", [](RefreshSlot& slot) {
         slot.abort_on_writeback_failed("persist_refresh_rotation", "ab12cd34", "No space left on device (os error 28)");
       },
       R"json("data":{"caller":"persist_refresh_rotation","event":"auth_json_writeback_failed","fp":"ab12cd34","os_error":"No space left on device (os error 28)"},"level":"error")json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefreshSlot slot;
    auto beacons = discovery_test::watch_diagnostic_log();
    const auto holder = *slot.try_acquire().generation;
    std::atomic<std::uint64_t> waiter_got{0};
    std::jthread waiter([&] { waiter_got = slot.acquire_blocking(); });
    ASSERT_TRUE(eventually([&] { return slot.coalesce_count() == 1; }));

    c.release(slot);
    ASSERT_TRUE(eventually([&] { return waiter_got.load() != 0; }));
    EXPECT_EQ(waiter_got.load(), holder + 2);
    const auto written = beacons.lines_with(c.beacon);
    EXPECT_EQ(written.size(), 1u);
    slot.release_if_owner(holder);  // the old holder finishing late
    EXPECT_TRUE(slot.in_flight());
    slot.release_if_owner(waiter_got.load());  // the new holder still owns its slot
    EXPECT_FALSE(slot.in_flight());
  }
}

TEST(RefreshSlot, forcing_a_free_slot_changes_nothing) {
  RefreshSlot slot;
  slot.force_clear();
  EXPECT_FALSE(slot.in_flight());
  EXPECT_EQ(slot.generation(), 0u);
  EXPECT_FALSE(slot.break_stale_if_needed());
  EXPECT_EQ(slot.try_acquire().generation, 1u);
}

}  // namespace
}  // namespace corvane::auth::auth_refresh_inflight
