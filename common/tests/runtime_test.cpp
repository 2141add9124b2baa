#include "common/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/asio_runtime.hpp"
#include "common/thread_name.hpp"
#include "common/watch.hpp"

namespace corvane::runtime {
namespace {

using namespace std::chrono_literals;

Options small_runtime() {
  Options options;
  options.worker_threads = 2;
  options.blocking_threads = 2;
  options.name = "rt-test";
  return options;
}

TEST(Runtime, blocking_work_runs_on_the_pool_and_resumes_the_coroutine_on_a_worker) {
  Runtime runtime(small_runtime());
  std::promise<std::string> done;
  spawn(runtime, "blocking round trip", [&]() -> asio::awaitable<void> {
    const std::string before = thread_name::current();
    const std::string ran_on = co_await spawn_blocking(runtime, [] { return thread_name::current(); });
    const bool back_on_worker = runtime.is_worker_thread();
    std::string failure;
    try {
      co_await spawn_blocking(runtime, []() -> int { throw std::runtime_error("disk gone"); });
    } catch (const std::runtime_error& error) {
      failure = error.what();
    }
    co_await spawn_blocking(runtime, [] {});  // void work
    done.set_value(before + " " + ran_on + " " + (back_on_worker ? "worker" : "elsewhere") + " " + failure);
  });
  auto result = done.get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  const std::string text = result.get();
  EXPECT_EQ(text.rfind("rt-test-", 0), 0u) << text;
  EXPECT_NE(text.find(" rt-test-blocking-"), std::string::npos) << text;
  EXPECT_NE(text.find(" worker disk gone"), std::string::npos) << text;
}

TEST(Runtime, escaped_exceptions_reach_the_panic_handler_and_the_runtime_keeps_going) {
  Runtime runtime(small_runtime());
  std::mutex mutex;
  std::vector<std::string> panics;
  std::promise<void> three;
  runtime.set_panic_handler([&](std::exception_ptr error, std::string_view task) {
    std::string what;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& caught) {
      what = caught.what();
    }
    std::lock_guard lock(mutex);
    panics.push_back(std::string(task) + ": " + what);
    if (panics.size() == 3) three.set_value();
  });
  spawn(runtime, "coroutine", []() -> asio::awaitable<void> {
    co_await sleep_for(1ms);
    throw std::runtime_error("boom");
  });
  runtime.post([] { throw std::logic_error("posted"); }, "poster");
  runtime.post_blocking([] { throw std::out_of_range("blocking"); }, "blocker");
  ASSERT_EQ(three.get_future().wait_for(10s), std::future_status::ready);

  std::promise<void> still_running;
  runtime.post([&] { still_running.set_value(); });
  EXPECT_EQ(still_running.get_future().wait_for(10s), std::future_status::ready);
  std::lock_guard lock(mutex);
  std::sort(panics.begin(), panics.end());
  EXPECT_EQ(panics, (std::vector<std::string>{"blocker: blocking", "coroutine: boom", "poster: posted"}));
}

TEST(Runtime, timers_fire_after_their_delay_unless_cancelled) {
  Runtime runtime(small_runtime());
  std::atomic<bool> cancelled_fired{false};
  TimerHandle cancelled = runtime.run_after(30ms, [&] { cancelled_fired = true; });
  cancelled.cancel();
  std::promise<void> fired;
  const auto start = std::chrono::steady_clock::now();
  runtime.run_after(40ms, [&] { fired.set_value(); });
  ASSERT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
  EXPECT_FALSE(cancelled_fired);
}

TEST(Runtime, shutdown_lets_running_tasks_finish_within_the_grace_period) {
  Runtime runtime(small_runtime());
  std::atomic<bool> finished{false};
  std::promise<void> started;
  spawn(runtime, "short task", [&]() -> asio::awaitable<void> {
    started.set_value();
    co_await sleep_for(20ms);
    co_await spawn_blocking(runtime, [] { std::this_thread::sleep_for(10ms); });
    finished = true;
  });
  started.get_future().wait();
  runtime.shutdown(5s);
  EXPECT_TRUE(finished);
  EXPECT_TRUE(runtime.is_shut_down());
  runtime.shutdown();  // idempotent
}

TEST(Runtime, shutdown_without_grace_abandons_suspended_tasks) {
  Runtime runtime(small_runtime());
  std::atomic<bool> finished{false};
  std::promise<void> started;
  spawn(runtime, "long task", [&]() -> asio::awaitable<void> {
    started.set_value();
    co_await sleep_for(1h);
    finished = true;
  });
  started.get_future().wait();
  const auto start = std::chrono::steady_clock::now();
  runtime.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(finished);
}

TEST(Runtime, coroutines_wait_for_watch_changes_and_see_the_close) {
  Runtime runtime(small_runtime());
  auto [sender, receiver] = watch::channel<int>(0);
  std::promise<std::string> done;
  spawn(runtime, "watcher", [&, receiver = receiver]() mutable -> asio::awaitable<void> {
    std::string seen;
    while (co_await changed(receiver)) seen += std::to_string(receiver.get()) + ",";
    seen += "closed";
    done.set_value(seen);
  });
  auto result = done.get_future();
  std::this_thread::sleep_for(20ms);  // let the watcher park on the channel
  sender.send(1);
  std::this_thread::sleep_for(20ms);
  sender.send(2);
  std::this_thread::sleep_for(20ms);
  { auto dropped = std::move(sender); }
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), "1,2,closed");
}

TEST(Runtime, bounded_tasks_all_run_never_more_than_the_limit_at_once) {
  Runtime runtime(small_runtime());
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::vector<int> ran(50, 0);
  std::promise<std::string> done;
  spawn(runtime, "bounded", [&]() -> asio::awaitable<void> {
    co_await for_each_bounded(ran.size(), 7, [&](std::size_t index) -> asio::awaitable<void> {
      const int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      co_await sleep_for(5ms);
      ++ran[index];
      --running;
    });
    std::string failure = "none";
    try {
      co_await for_each_bounded(3, 2, [](std::size_t index) -> asio::awaitable<void> {
        co_await sleep_for(1ms);
        if (index == 1) throw std::runtime_error("body failed");
      });
    } catch (const std::exception& error) {
      failure = error.what();
    }
    done.set_value(failure);
  });
  auto result = done.get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), "body failed");
  EXPECT_EQ(std::count(ran.begin(), ran.end(), 1), 50);
  EXPECT_LE(most.load(), 7);
  EXPECT_GT(most.load(), 1);
}

TEST(Runtime, the_branches_of_one_task_never_run_at_once_and_separate_tasks_do) {
  using namespace asio::experimental::awaitable_operators;
  Runtime runtime(small_runtime());
  // Each branch holds its worker a while before every suspension: on two workers the branches of
  // one operator would overlap, as two tasks do.
  const auto branch = [](std::atomic<int>& inside, std::atomic<int>& most) -> asio::awaitable<void> {
    for (int round = 0; round < 3; ++round) {
      const int now = ++inside;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(20ms);
      --inside;
      co_await sleep_for(1ms);
    }
  };
  std::atomic<int> one_task_inside{0}, one_task_most{0};
  std::promise<void> joined;
  spawn(runtime, "two branches", [&]() -> asio::awaitable<void> {
    co_await (branch(one_task_inside, one_task_most) && branch(one_task_inside, one_task_most));
    joined.set_value();
  });
  ASSERT_EQ(joined.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(one_task_most.load(), 1);

  std::atomic<int> tasks_inside{0}, tasks_most{0};
  std::promise<void> first, second;
  spawn(runtime, "first", [&]() -> asio::awaitable<void> {
    co_await branch(tasks_inside, tasks_most);
    first.set_value();
  });
  spawn(runtime, "second", [&]() -> asio::awaitable<void> {
    co_await branch(tasks_inside, tasks_most);
    second.set_value();
  });
  ASSERT_EQ(first.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_EQ(second.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(tasks_most.load(), 2);
}

}  // namespace
}  // namespace corvane::runtime
