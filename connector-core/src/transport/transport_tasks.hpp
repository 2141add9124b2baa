#pragma once
// Where the transport monitors, volume monitors and the volume coalescing run: a runtime of
// their own, whose blocking pool carries the SOAP exchanges, so that a renderer that stops
// answering ties up only its own task and never the shell's workers or other renderers.
//
// A stepped task runs its step on the blocking pool, then waits the delay the step answered
// and runs it again, until the step answers nothing or the task is aborted. An abort stops the
// task at its next step boundary and interrupts the exchange in progress.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/http_client.hpp"

namespace corvane::transport_tasks {

class TaskHandle {
 public:
  TaskHandle() = default;
  // Stops the task; it runs no further step (a step already running finishes, its exchange
  // interrupted). Idempotent.
  void abort() const;
  bool aborted() const;
  // Cancelled by abort: steps pass it to their requests and sleeps.
  std::shared_ptr<CancellationToken> cancellation() const;
  // Unique per task of its runtime; 0 for an empty handle.
  std::uint64_t id() const;
  bool valid() const { return state_ != nullptr; }

  // The task's state lives in transport_tasks.cpp; only that file makes handles.
  struct State;
  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// The runtime the tasks run on. The program (the app, the service, a test) holds it for as long
// as its state may start tasks and shuts it down before that state goes; the transport side
// hands it to the callers. Safe from any thread.
class TaskRuntime {
 public:
  TaskRuntime();
  // Shuts down. Let go of on one of its own threads (the program's state ended inside a task),
  // it cannot join that thread, so its threads are left idle, untouched, until the process ends.
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // `step` gets the task's own handle (to see an abort and to pass its cancellation on).
  // `on_end` runs once after a step answered nothing; never after an abort.
  TaskHandle spawn_stepped(std::string name, std::chrono::milliseconds first_delay,
                           std::function<std::optional<std::chrono::milliseconds>(const TaskHandle&)> step,
                           std::function<void()> on_end = {});

  // `work` once on the blocking pool after `delay`, unless aborted first.
  TaskHandle run_later(std::string name, std::chrono::milliseconds delay, std::function<void()> work);

  // Work that may block, on the blocking pool now.
  void spawn_blocking(std::string name, std::function<void()> work);

  // Stepped tasks started and not yet ended (aborted or finished); for benches and tests.
  std::uint64_t live_task_count() const;

  // Stops the timers, drops the queued work, lets the running steps finish and joins every
  // thread; no task runs afterwards. Idempotent. Call it from outside the runtime's threads.
  void shutdown();

  // Shared by the runtime and its tasks' handles, whose timers need it to outlive them.
  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace corvane::transport_tasks
