#pragma once
// The async runtime: an I/O context run by a pool of named worker threads, a blocking pool
// for file I/O, SQLite and process spawns, timers, and where escaped task exceptions go.
// This header stays free of Asio; networking code that spawns coroutines includes
// "common/asio_runtime.hpp" as well.

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace corvane::runtime {

struct Options {
  // 0: one per hardware thread.
  std::size_t worker_threads = 0;
  std::size_t blocking_threads = 4;
  // Threads are named "<name>-<n>" for the workers and "<name>-blocking-<n>" for the pool.
  std::string name = "corvane-rt";
};

// Receives exceptions that escaped a task or a posted function, with the task's name.
using PanicHandler = std::function<void(std::exception_ptr error, std::string_view task_name)>;

// A one-shot timer's cancellation handle; dropping it does not cancel the timer.
class TimerHandle {
 public:
  TimerHandle() = default;
  // Stops the timer if it has not fired yet; the callback then never runs.
  void cancel();

  struct State;

 private:
  friend class Runtime;
  explicit TimerHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class Runtime {
 public:
  explicit Runtime(Options options = {});
  // Shuts down without a grace period when still running.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `work` on a worker thread. It must not block.
  void post(std::function<void()> work, std::string_view task_name = "task");
  // Runs `work` on the blocking pool.
  void post_blocking(std::function<void()> work, std::string_view task_name = "blocking task");
  // Runs `callback` on a worker thread once `delay` has passed, unless cancelled first.
  TimerHandle run_after(std::chrono::steady_clock::duration delay, std::function<void()> callback,
                        std::string_view task_name = "timer");

  // Where escaped exceptions go. Without a handler they are written to standard error.
  void set_panic_handler(PanicHandler handler);
  void report_panic(std::exception_ptr error, std::string_view task_name);

  // Whether the calling thread is one of this runtime's workers.
  bool is_worker_thread() const;
  std::size_t worker_count() const;

  // Gives the tasks up to `grace` to run out of work, then stops the workers, lets the
  // blocking jobs already running finish (queued ones are dropped) and joins every thread.
  // Tasks still suspended are destroyed with the runtime. Idempotent. Called from one of the
  // runtime's own threads, it cannot wait for that thread, which then ends on its own.
  void shutdown(std::chrono::milliseconds grace = std::chrono::milliseconds(0));
  bool is_shut_down() const;

 private:
  struct Impl;
  // The Asio-facing parts; see "common/asio_runtime.hpp".
  friend boost::asio::io_context& io_context(Runtime& runtime);
  friend boost::asio::thread_pool& blocking_pool(Runtime& runtime);

  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::runtime
