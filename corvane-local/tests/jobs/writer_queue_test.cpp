#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "corvane-local/jobs/channel.hpp"

namespace corvane::local::jobs {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Queue = BoundedQueue<int>;

// The writer waits for enough results to fill its batch, for a worker's nudge or for its
// deadline; whatever is queued when the wait ends is taken in one go, up to the batch's room.
TEST(WriterQueue, the_receiver_waits_for_what_it_asked_for_and_takes_the_queue_at_once) {
  auto queue = std::make_shared<Queue>(8);
  std::optional<QueueSender<int>> sender(std::in_place, queue);
  std::vector<int> out;

  // Fewer items than it waits for: the wait runs to its deadline, then takes them.
  ASSERT_TRUE(sender->send(1));
  const auto started = Clock::now();
  EXPECT_EQ(queue->receive_some(started + 60ms, 10, 2, out), Queue::Wait::Item);
  EXPECT_GE(Clock::now() - started, 60ms);
  EXPECT_EQ(out, std::vector<int>{1});

  // Enough items wake it at once; `most` leaves the rest queued, in order.
  std::thread filler([&] {
    for (int i = 2; i <= 4; ++i) (void)sender->send(i);
  });
  EXPECT_EQ(queue->receive_some(Clock::now() + 20s, 2, 3, out), Queue::Wait::Item);
  filler.join();
  EXPECT_EQ(queue->receive_some(std::nullopt, 10, 1, out), Queue::Wait::Item);
  EXPECT_EQ(out, (std::vector<int>{1, 2, 3, 4}));

  // A nudge ends a wait with nothing queued.
  std::thread nudger([&] {
    std::this_thread::sleep_for(20ms);
    queue->nudge();
  });
  const auto nudged = Clock::now();
  EXPECT_EQ(queue->receive_some(Clock::now() + 20s, 10, 5, out), Queue::Wait::TimedOut);
  EXPECT_LT(Clock::now() - nudged, 10s);
  nudger.join();

  // The last sender gone: what is queued still comes out before Closed.
  ASSERT_TRUE(sender->send(5));
  sender.reset();
  EXPECT_EQ(queue->receive_some(std::nullopt, 10, 3, out), Queue::Wait::Item);
  EXPECT_EQ(queue->receive_some(std::nullopt, 10, 1, out), Queue::Wait::Closed);
  EXPECT_EQ(out.back(), 5);
}

}  // namespace
}  // namespace corvane::local::jobs
