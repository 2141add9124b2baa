// The run's shutdown watch: each run has its own, the first cause decides, and every request
// through the socket releases the library engine before the watch fires.

#include <chrono>
#include <future>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "service_shutdown.hpp"

namespace corvane::service_shutdown {
namespace {

using namespace std::chrono_literals;

TEST(ServiceShutdownWatch, a_request_releases_the_engine_then_wakes_the_waiter_and_the_first_cause_stays) {
  int releases = 0;
  bool released_before_wake = false;
  ShutdownWatch watch([&] { ++releases; });
  auto waited = std::async(std::launch::async, [&] {
    const ShutdownCause cause = watch.wait();
    released_before_wake = releases >= 1;
    return cause;
  });
  std::this_thread::sleep_for(20ms);
  watch.request("prepare_shutdown");
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waited.get(), ShutdownCause::Watch);
  EXPECT_TRUE(released_before_wake);

  watch.request("again");
  EXPECT_EQ(releases, 2) << "each request releases the engine";
  EXPECT_EQ(watch.wait(), ShutdownCause::Watch) << "a later request changes nothing";
}

TEST(ServiceShutdownWatch, each_watch_starts_without_a_cause) {
  ShutdownWatch first({});
  first.request("prepare_shutdown");
  ASSERT_EQ(first.wait(), ShutdownCause::Watch);

  // A second run's watch is not already fired by the first one's request.
  ShutdownWatch second({});
  auto waited = std::async(std::launch::async, [&] { return second.wait(); });
  EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout);
  second.request("prepare_shutdown");
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waited.get(), ShutdownCause::Watch);
}

}  // namespace
}  // namespace corvane::service_shutdown
