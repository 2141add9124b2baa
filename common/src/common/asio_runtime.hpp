#pragma once
// The Asio side of the runtime, for the networking .cpp files only: it pulls in Boost.Asio
// and its coroutine support, which are heavy to compile. Never include it from a header.

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/runtime.hpp"
#include "common/watch.hpp"

namespace corvane::runtime {

namespace asio = boost::asio;

asio::io_context& io_context(Runtime& runtime);
asio::thread_pool& blocking_pool(Runtime& runtime);

// Starts a coroutine on the workers, detached. An exception escaping it goes to the panic
// handler with `task_name`. `task` is an asio::awaitable or a callable returning one; prefer
// the callable when the coroutine captures anything, so the captures live in the task.
// Each task runs on a strand of its own: the branches of an awaitable operator (`a || b`,
// `a && b`) start on the task's executor, and Asio's parallel groups are not safe with their
// branches' handlers on two workers at once (a branch that installs its cancellation handler
// while the one that finished first cancels it). Separate tasks still run side by side.
template <typename Task>
void spawn(Runtime& runtime, std::string task_name, Task&& task) {
  asio::co_spawn(asio::make_strand(io_context(runtime)), std::forward<Task>(task),
                 [&runtime, name = std::move(task_name)](std::exception_ptr error, auto&&...) {
                   if (error) runtime.report_panic(error, name);
                 });
}

namespace detail {

template <typename R>
struct BlockingOutcome {
  std::optional<R> value;
  std::exception_ptr error;
};

template <>
struct BlockingOutcome<void> {
  std::exception_ptr error;
};

}  // namespace detail

// Runs `work` on the blocking pool and resumes the awaiting coroutine on its own executor with
// the result; an exception thrown by `work` is rethrown in the coroutine.
template <typename Work>
asio::awaitable<std::invoke_result_t<Work&>> spawn_blocking(Runtime& runtime, Work work) {
  using R = std::invoke_result_t<Work&>;
  using Outcome = detail::BlockingOutcome<R>;
  asio::thread_pool& pool = blocking_pool(runtime);
  Outcome outcome = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
      [&pool](auto handler, Work work) {
        auto resume_on = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(pool, [handler = std::move(handler), work = std::move(work),
                          resume_on = std::move(resume_on)]() mutable {
          Outcome result;
          try {
            if constexpr (std::is_void_v<R>) {
              work();
            } else {
              result.value.emplace(work());
            }
          } catch (...) {
            result.error = std::current_exception();
          }
          auto executor = resume_on.get_executor();
          asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
          resume_on.reset();
        });
      },
      asio::use_awaitable, std::move(work));
  if (outcome.error) std::rethrow_exception(outcome.error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome.value);
}

// Runs `body(0)` to `body(count - 1)` as coroutines on the caller's executor, at most `limit`
// at a time, and completes when all have: many network waits at once, bounded, and no
// thread each. An exception escaping a body is rethrown here once all have ended.
asio::awaitable<void> for_each_bounded(std::size_t count, std::size_t limit,
                                       std::function<asio::awaitable<void>(std::size_t index)> body);

inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// Waits for a value newer than the receiver's last seen one and marks it seen: true when one
// came, false when the channel closed first. The receiver must outlive the wait, and a wait
// still pending when the runtime shuts down is abandoned with its coroutine.
template <typename T>
asio::awaitable<bool> changed(watch::Receiver<T>& receiver) {
  for (;;) {
    switch (receiver.wait_for(std::chrono::seconds(0))) {
      case watch::WaitResult::Changed: co_return true;
      case watch::WaitResult::Closed: co_return false;
      case watch::WaitResult::TimedOut: break;
    }
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&receiver](auto handler) {
          auto executor = asio::get_associated_executor(handler);
          // The channel keeps callbacks in std::function, which must be copyable.
          auto shared_handler = std::make_shared<decltype(handler)>(std::move(handler));
          receiver.notify_on_change([executor, shared_handler] {
            asio::post(executor, [shared_handler] { std::move (*shared_handler)(); });
          });
        },
        asio::use_awaitable);
  }
}

}  // namespace corvane::runtime
