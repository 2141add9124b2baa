// Joining a drain's threads within a deadline: an ended thread is joined, one still running at
// the deadline is given up on time and runs on with what it holds.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "corvane-local/jobs/parallel_drain.hpp"

namespace corvane::local::jobs::parallel_drain {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(DrainThreadJoin, a_thread_that_ends_in_time_is_joined_and_one_still_running_is_given_up_at_the_deadline) {
  std::atomic<bool> ran{false};
  DrainThread quick([&ran] {
    std::this_thread::sleep_for(20ms);
    ran.store(true);
  });
  EXPECT_TRUE(join_handle_bounded(std::move(quick), Clock::now() + 5s));
  EXPECT_TRUE(ran.load());

  // The hung thread holds what it touches by shared pointer: it runs on after being given up.
  auto held = std::make_shared<std::atomic<int>>(0);
  auto finished = std::make_shared<std::promise<void>>();
  auto ended = finished->get_future();
  std::promise<void> release;
  DrainThread hung([held, finished, wait = release.get_future().share()] {
    wait.wait();
    held->store(7);
    finished->set_value();
  });
  const auto started = Clock::now();
  EXPECT_FALSE(join_handle_bounded(std::move(hung), started + 100ms));
  const auto waited = Clock::now() - started;
  EXPECT_GE(waited, 100ms);
  EXPECT_LT(waited, 2s);
  release.set_value();
  ended.wait();
  EXPECT_EQ(held->load(), 7);
}

TEST(DrainThreadJoin, a_deadline_already_past_gives_the_thread_up_without_waiting) {
  auto finished = std::make_shared<std::promise<void>>();
  auto ended = finished->get_future();
  std::promise<void> release;
  DrainThread running([finished, wait = release.get_future().share()] {
    wait.wait();
    finished->set_value();
  });
  const auto started = Clock::now();
  EXPECT_FALSE(join_handle_bounded(std::move(running), Clock::time_point::min()));
  EXPECT_LT(Clock::now() - started, 50ms);
  release.set_value();
  ended.wait();
  EXPECT_TRUE(join_handle_bounded(DrainThread(), Clock::time_point::min())) << "an empty thread needs no join";
}

}  // namespace
}  // namespace corvane::local::jobs::parallel_drain
