#include "common/background_tasks.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/thread_name.hpp"

namespace corvane::runtime {
namespace {

using namespace std::chrono_literals;

TEST(BackgroundTasks, a_task_runs_on_its_own_named_thread) {
  BackgroundTasks tasks;
  std::promise<std::pair<std::string, std::thread::id>> seen;
  ASSERT_TRUE(tasks.spawn("bg-named", [&] { seen.set_value({thread_name::current(), std::this_thread::get_id()}); }));
  auto future = seen.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  const auto [name, id] = future.get();
  EXPECT_EQ(name, "bg-named");
  EXPECT_NE(id, std::this_thread::get_id());
}

TEST(BackgroundTasks, the_owner_going_stops_and_joins_a_running_loop) {
  // The loop touches state the owner's scope holds: after the owner is gone it must have ended.
  auto alive = std::make_shared<std::atomic<bool>>(true);
  std::atomic<int> rounds{0};
  std::atomic<bool> ended{false};
  {
    BackgroundTasks tasks;
    ASSERT_TRUE(tasks.spawn("bg-loop", [&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        EXPECT_TRUE(alive->load());
        ++rounds;
        std::this_thread::sleep_for(1ms);
      }
      ended = true;
    }));
    while (rounds.load() < 3) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(ended.load());
  alive->store(false);
}

TEST(BackgroundTasks, finished_tasks_are_joined_at_the_next_spawn) {
  BackgroundTasks tasks;
  for (int i = 0; i < 20; ++i) {
    std::promise<void> ran;
    ASSERT_TRUE(tasks.spawn("bg-short", [&] { ran.set_value(); }));
    ASSERT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
    // Its flag is set as the body returns; give the thread that moment.
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_LE(tasks.unjoined_count(), 2u);
}

TEST(BackgroundTasks, a_stopped_owner_has_joined_its_tasks_and_refuses_new_ones) {
  BackgroundTasks tasks;
  std::promise<void> waiting;
  std::atomic<bool> released{false};
  ASSERT_TRUE(tasks.spawn("bg-waits", [&](std::stop_token stop) {
    waiting.set_value();
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    released = true;
  }));
  ASSERT_EQ(waiting.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(tasks.stopping());
  tasks.stop();
  EXPECT_TRUE(tasks.stopping());
  EXPECT_TRUE(released.load());
  EXPECT_EQ(tasks.unjoined_count(), 0u);
  std::atomic<bool> ran{false};
  EXPECT_FALSE(tasks.spawn("bg-late", [&] { ran = true; }));
  tasks.stop();
  EXPECT_FALSE(ran.load());
}

// The ask alone: it returns while the task is still running, which sees it at its next check,
// and no task is taken from then on.
TEST(BackgroundTasks, a_stop_request_reaches_every_task_before_any_is_joined) {
  BackgroundTasks tasks;
  std::atomic<int> asked{0};
  std::atomic<bool> hold{true};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(tasks.spawn("bg-asked", [&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      ++asked;
      while (hold.load()) std::this_thread::sleep_for(1ms);
    }));
  }
  tasks.request_stop();
  EXPECT_TRUE(tasks.stopping());
  EXPECT_FALSE(tasks.spawn("bg-late", [] {}));
  while (asked.load() < 2) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(tasks.unjoined_count(), 2u);
  hold = false;
  tasks.stop();
  EXPECT_EQ(tasks.unjoined_count(), 0u);
}

TEST(BackgroundTasks, a_task_that_drops_the_last_hold_on_its_owner_ends_without_joining_itself) {
  auto tasks = std::make_shared<BackgroundTasks>();
  std::promise<void> owner_dropped;
  std::promise<void> released;
  auto done = released.get_future();
  std::weak_ptr<BackgroundTasks> watched = tasks;
  ASSERT_TRUE(tasks->spawn("bg-last-hold", [held = tasks, dropped = owner_dropped.get_future().share(),
                                            &released]() mutable {
    dropped.wait();
    held.reset();
    released.set_value();
  }));
  tasks.reset();
  owner_dropped.set_value();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  while (!watched.expired()) std::this_thread::sleep_for(1ms);
}

}  // namespace
}  // namespace corvane::runtime
