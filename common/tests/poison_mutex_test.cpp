#include "common/poison_mutex.hpp"

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(PoisonMutex, exception_escaping_a_guard_poisons_the_lock) {
  PoisonMutex<int> mutex(1);
  try {
    auto guard = mutex.lock();
    *guard = 2;
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(mutex.is_poisoned());
  auto checked = mutex.lock_checked();
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().message, "poisoned lock: another task failed inside");
  // The data is still there for a caller that takes it over.
  auto guard = mutex.lock();
  EXPECT_TRUE(guard.was_poisoned());
  EXPECT_EQ(*guard, 2);
}

TEST(PoisonMutex, guard_released_inside_a_catch_block_does_not_poison) {
  PoisonMutex<int> mutex(0);
  try {
    throw std::runtime_error("outer");
  } catch (const std::runtime_error&) {
    auto guard = mutex.lock();
    *guard = 5;
  }
  EXPECT_FALSE(mutex.is_poisoned());
}

TEST(PoisonMutex, try_lock_gives_nothing_while_another_thread_holds_it) {
  PoisonMutex<int> mutex(0);
  auto guard = mutex.lock();
  bool got = true;
  std::thread([&] { got = mutex.try_lock().has_value(); }).join();
  EXPECT_FALSE(got);
  guard.release();
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(Result, carries_value_or_error) {
  Result<int> good = 3;
  Result<int> bad = fail("nope", "some_code");
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(*good, 3);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "nope");
  EXPECT_EQ(bad.error().code, "some_code");
  EXPECT_EQ(bad.value_or(7), 7);
  Status done;
  EXPECT_TRUE(done.ok());
}

}  // namespace
}  // namespace corvane
