#include "transport/transport_tasks.hpp"

#include <mutex>

#include "common/runtime.hpp"

namespace corvane::transport_tasks {
namespace {

std::atomic<std::uint64_t> next_task_id{1};
std::atomic<std::uint64_t> live_tasks{0};

runtime::Runtime& transport_runtime() {
  // Lives for the process: tasks may still be pending when static destruction begins.
  static runtime::Runtime* instance =
      new runtime::Runtime(runtime::Options{.worker_threads = 1, .blocking_threads = 16, .name = "corvane-transport"});
  return *instance;
}

}  // namespace

struct TaskHandle::State {
  std::string name;
  std::uint64_t id = next_task_id.fetch_add(1);
  std::atomic<bool> aborted{false};
  std::atomic<bool> ended{false};
  std::shared_ptr<CancellationToken> cancellation = std::make_shared<CancellationToken>();
  std::function<std::optional<std::chrono::milliseconds>(const TaskHandle&)> step;
  std::function<void()> on_end;
  std::mutex timer_mutex;
  runtime::TimerHandle timer;  // guarded by timer_mutex

  void end() {
    if (!ended.exchange(true)) live_tasks.fetch_sub(1);
  }
};

namespace {

void schedule(const std::shared_ptr<TaskHandle::State>& state, std::chrono::milliseconds delay);

void run_step(const std::shared_ptr<TaskHandle::State>& state) {
  if (state->aborted.load()) return state->end();
  std::optional<std::chrono::milliseconds> next;
  try {
    next = state->step(TaskHandle(state));
  } catch (...) {
    state->end();
    throw;
  }
  if (state->aborted.load()) return state->end();
  if (!next) {
    state->end();
    if (state->on_end) state->on_end();
    return;
  }
  schedule(state, *next);
}

void schedule(const std::shared_ptr<TaskHandle::State>& state, std::chrono::milliseconds delay) {
  auto& rt = transport_runtime();
  std::lock_guard lock(state->timer_mutex);
  if (state->aborted.load()) return state->end();
  state->timer = rt.run_after(
      delay, [state, &rt] { rt.post_blocking([state] { run_step(state); }, state->name); }, state->name);
}

}  // namespace

void TaskHandle::abort() const {
  if (!state_) return;
  if (state_->aborted.exchange(true)) return;
  state_->cancellation->cancel();
  std::lock_guard lock(state_->timer_mutex);
  state_->timer.cancel();
  // A step that is running ends the task itself; a task only waiting for its timer ends here.
  state_->end();
}

bool TaskHandle::aborted() const { return state_ && state_->aborted.load(); }

std::shared_ptr<CancellationToken> TaskHandle::cancellation() const {
  return state_ ? state_->cancellation : std::make_shared<CancellationToken>();
}

std::uint64_t TaskHandle::id() const { return state_ ? state_->id : 0; }

TaskHandle spawn_stepped(std::string name, std::chrono::milliseconds first_delay,
                         std::function<std::optional<std::chrono::milliseconds>(const TaskHandle&)> step,
                         std::function<void()> on_end) {
  auto state = std::make_shared<TaskHandle::State>();
  state->name = std::move(name);
  state->step = std::move(step);
  state->on_end = std::move(on_end);
  live_tasks.fetch_add(1);
  schedule(state, first_delay);
  return TaskHandle(state);
}

TaskHandle run_later(std::string name, std::chrono::milliseconds delay, std::function<void()> work) {
  return spawn_stepped(std::move(name), delay,
                       [work = std::move(work)](const TaskHandle&) -> std::optional<std::chrono::milliseconds> {
                         work();
                         return std::nullopt;
                       });
}

void spawn_blocking(std::string name, std::function<void()> work) {
  transport_runtime().post_blocking(std::move(work), name);
}

std::uint64_t live_task_count() { return live_tasks.load(); }

}  // namespace corvane::transport_tasks
