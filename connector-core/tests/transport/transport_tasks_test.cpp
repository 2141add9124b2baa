#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "transport/transport_tasks.hpp"

namespace corvane::transport_tasks {
namespace {

using namespace std::chrono_literals;

TEST(TaskRuntime, shutdown_interrupts_the_running_step_joins_it_and_runs_nothing_afterwards) {
  TaskRuntime tasks;
  std::atomic<int> steps{0};
  std::promise<void> started;
  auto blocked = tasks.spawn_stepped("blocked", 0ms, [&](const TaskHandle& self) -> std::optional<std::chrono::milliseconds> {
    if (steps.fetch_add(1) == 0) started.set_value();
    // A renderer that never answers: only the task's cancellation ends the wait.
    for (int i = 0; i < 500 && !self.cancellation()->is_cancelled(); ++i) std::this_thread::sleep_for(10ms);
    return 1ms;
  });
  std::atomic<bool> later_ran{false};
  const auto later = tasks.run_later("later", 200ms, [&] { later_ran = true; });
  ASSERT_EQ(started.get_future().wait_for(2s), std::future_status::ready);

  const auto before = std::chrono::steady_clock::now();
  tasks.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s) << "the blocked exchange was interrupted, not waited out";
  EXPECT_TRUE(blocked.aborted());
  EXPECT_TRUE(later.aborted());
  EXPECT_EQ(tasks.live_task_count(), 0u);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(steps.load(), 1);
  EXPECT_FALSE(later_ran.load());
  tasks.spawn_blocking("after shutdown", [&] { later_ran = true; });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(later_ran.load());
}

}  // namespace
}  // namespace corvane::transport_tasks
