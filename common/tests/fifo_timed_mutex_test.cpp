#include "common/fifo_timed_mutex.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace corvane {
namespace {

using namespace std::chrono_literals;

void wait_for_waiters(const FifoTimedMutex& mutex, std::size_t count) {
  while (mutex.waiting() < count) std::this_thread::yield();
}

// A holder that lets go and takes the mutex straight back (one batch after another) goes
// behind a taker already waiting, whether that one waits without a limit or with one. Some
// rounds of it: a mutex that lets the holder barge in may lose a round now and then.
TEST(FifoTimedMutex, AHolderThatTakesItAgainGoesBehindTheTakerWaiting) {
  const std::vector<std::pair<std::string, std::function<bool(FifoTimedMutex&)>>> takers = {
      {"lock", [](FifoTimedMutex& m) { return m.lock(), true; }},
      {"try_lock_for", [](FifoTimedMutex& m) { return m.try_lock_for(60s); }},
  };
  for (const auto& [name, take] : takers) {
    SCOPED_TRACE(name);
    FifoTimedMutex mutex;
    for (int round = 0; round < 10; ++round) {
      std::vector<std::string> order;  // written by whoever holds the mutex
      std::atomic<bool> let_go{false};
      mutex.lock();
      std::thread waiter([&, &take = take] {
        ASSERT_TRUE(take(mutex));
        order.push_back("waiter");
        while (!let_go.load()) std::this_thread::yield();
        mutex.unlock();
      });
      wait_for_waiters(mutex, 1);
      mutex.unlock();
      // Free or already the waiter's, it is not the holder's to take while the waiter is first.
      const bool barged = mutex.try_lock();
      EXPECT_FALSE(barged);
      if (barged) mutex.unlock();
      let_go = true;
      mutex.lock();
      order.push_back("holder");
      mutex.unlock();
      waiter.join();
      ASSERT_EQ(order, (std::vector<std::string>{"waiter", "holder"})) << "round " << round;
    }
  }
}

TEST(FifoTimedMutex, TakersAreServedInTheOrderTheyCameAndOneThatGivesUpLeavesTheLine) {
  FifoTimedMutex mutex;
  std::vector<int> order;  // written by whoever holds the mutex
  mutex.lock();
  std::vector<std::thread> takers;
  for (int i = 0; i < 3; ++i) {
    takers.emplace_back([&, i] {
      mutex.lock();
      order.push_back(i);
      mutex.unlock();
    });
    wait_for_waiters(mutex, static_cast<std::size_t>(i) + 1);
  }
  // A fourth gives up while the mutex is still held; the three behind the holder are not kept.
  EXPECT_FALSE(mutex.try_lock_for(20ms));
  EXPECT_EQ(mutex.waiting(), 3u);
  mutex.unlock();
  for (auto& taker : takers) taker.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(mutex.waiting(), 0u);
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

}  // namespace
}  // namespace corvane
