#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "commands/command_bodies.hpp"
#include "common/background_tasks.hpp"

namespace corvane::app::commands {
namespace {

using namespace std::chrono_literals;

TEST(CommandThreads, a_body_runs_off_the_callers_thread_and_the_apps_tasks_join_it_when_they_go) {
  auto owner = std::make_shared<runtime::BackgroundTasks>();
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> finished{false};
  std::thread::id ran_on;
  run_on_own_thread(owner, "command-test", [&finished, &ran_on, released] {
    ran_on = std::this_thread::get_id();
    (void)released.wait_for(5s);
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  EXPECT_FALSE(finished);  // the caller is not held up by the body
  release.set_value();
  owner.reset();  // the end of the app's tasks waits for the body
  EXPECT_TRUE(finished);
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace corvane::app::commands
