// The fan-out thread runs its work in order and ends with its owner's stop: work still queued
// then is let go (it holds its writers), and nothing posted later runs.

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/thread_name.hpp"
#include "event_fan_out.hpp"

namespace corvane::service_ipc {
namespace {

using namespace std::chrono_literals;

TEST(EventFanOut, runs_work_in_order_on_its_named_thread) {
  EventFanOut fan_out;
  std::vector<std::string> seen;
  std::promise<void> done;
  for (int i = 0; i < 3; ++i) fan_out.post([&seen, i] { seen.push_back(thread_name::current() + ":" + std::to_string(i)); });
  fan_out.post([&done] { done.set_value(); });
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(seen, (std::vector<std::string>{"ipc-fan-out:0", "ipc-fan-out:1", "ipc-fan-out:2"}));
  fan_out.stop();
}

TEST(EventFanOut, stop_joins_and_lets_go_of_work_not_yet_run_and_of_later_work) {
  EventFanOut fan_out;
  std::promise<void> started;
  std::promise<void> release;
  auto released = release.get_future().share();
  fan_out.post([&started, released] {
    started.set_value();
    released.wait();
  });
  started.get_future().wait();
  const auto queued = std::make_shared<int>(0);
  bool queued_ran = false;
  fan_out.post([queued, &queued_ran] { queued_ran = true; });

  std::thread stopper([&] { fan_out.stop(); });
  std::this_thread::sleep_for(50ms);
  release.set_value();
  stopper.join();

  EXPECT_FALSE(queued_ran);
  EXPECT_EQ(queued.use_count(), 1) << "the queued work still holds what it captured";
  const auto late = std::make_shared<int>(0);
  fan_out.post([late] {});
  EXPECT_EQ(late.use_count(), 1);
  fan_out.stop();
}

}  // namespace
}  // namespace corvane::service_ipc
