#include "common/watch.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace corvane::watch {
namespace {

using namespace std::chrono_literals;

TEST(Watch, receivers_see_the_latest_value_and_whether_it_changed) {
  auto [sender, receiver] = channel<std::uint64_t>(0);
  EXPECT_EQ(receiver.get(), 0u);
  EXPECT_FALSE(receiver.has_changed());

  sender.send(1);
  sender.send(2);
  EXPECT_TRUE(receiver.has_changed());
  EXPECT_EQ(*receiver.borrow(), 2u);
  EXPECT_TRUE(receiver.has_changed());  // reading does not mark seen
  EXPECT_EQ(receiver.get_and_mark_seen(), 2u);
  EXPECT_FALSE(receiver.has_changed());

  // A receiver subscribed later starts having seen what is there; copies keep their own view.
  Receiver<std::uint64_t> late = sender.subscribe();
  Receiver<std::uint64_t> copy = receiver;
  EXPECT_FALSE(late.has_changed());
  sender.send_modify([](std::uint64_t& value) { value += 10; });
  copy.mark_seen();
  EXPECT_TRUE(late.has_changed());
  EXPECT_TRUE(receiver.has_changed());
  EXPECT_FALSE(copy.has_changed());
  EXPECT_EQ(late.get(), 12u);
}

TEST(Watch, wait_wakes_on_a_send_from_another_thread_and_times_out_without_one) {
  auto [sender, receiver] = channel<std::string>("idle");
  EXPECT_EQ(receiver.wait_for(20ms), WaitResult::TimedOut);

  std::thread writer([&sender] {
    std::this_thread::sleep_for(10ms);
    sender.send("busy");
  });
  EXPECT_EQ(receiver.wait_for(10s), WaitResult::Changed);
  EXPECT_FALSE(receiver.has_changed());  // the wait marked it seen
  EXPECT_EQ(receiver.get(), "busy");
  writer.join();
}

TEST(Watch, channel_closes_when_the_last_sender_drops_but_an_unseen_value_comes_first) {
  auto [sender, receiver] = channel<int>(0);
  std::optional<Sender<int>> second(sender);
  {
    Sender<int> dropped = std::move(sender);
    dropped.send(7);
  }
  EXPECT_FALSE(receiver.is_closed());  // a copy is still alive
  second.reset();
  EXPECT_TRUE(receiver.is_closed());
  EXPECT_EQ(receiver.wait_for(0ms), WaitResult::Changed);
  EXPECT_EQ(receiver.get(), 7);
  EXPECT_EQ(receiver.wait_for(10s), WaitResult::Closed);  // at once, not after 10 s
}

TEST(Watch, change_callbacks_run_once_on_send_or_close_and_can_be_cancelled) {
  auto [sender, receiver] = channel<int>(0);
  std::atomic<int> calls{0};
  receiver.notify_on_change([&] { ++calls; });
  const auto cancelled = receiver.notify_on_change([&] { calls += 100; });
  EXPECT_TRUE(receiver.cancel_notification(cancelled));
  EXPECT_EQ(calls, 0);
  sender.send(1);
  sender.send(2);
  EXPECT_EQ(calls, 1);

  // Already changed: the callback runs at once.
  receiver.notify_on_change([&] { ++calls; });
  EXPECT_EQ(calls, 2);

  receiver.mark_seen();
  receiver.notify_on_change([&] {
    ++calls;
    EXPECT_TRUE(receiver.is_closed());  // runs after the lock is released
  });
  { auto dropped = std::move(sender); }
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace corvane::watch
