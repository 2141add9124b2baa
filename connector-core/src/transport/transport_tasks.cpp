#include "transport/transport_tasks.hpp"

#include <mutex>
#include <vector>

#include "common/runtime.hpp"

namespace corvane::transport_tasks {

struct TaskRuntime::Core {
  runtime::Runtime runtime{runtime::Options{.worker_threads = 1, .blocking_threads = 16, .name = "corvane-transport"}};
  std::atomic<std::uint64_t> next_task_id{1};
  std::atomic<std::uint64_t> live_tasks{0};
  std::mutex tasks_mutex;
  std::vector<std::weak_ptr<TaskHandle::State>> tasks;  // guarded by tasks_mutex; pruned as tasks start
};

namespace {

// The core whose threads the calling thread belongs to: set by the first job a thread runs and
// kept, since each of the runtime's threads only ever runs that runtime's jobs.
thread_local const TaskRuntime::Core* current_core = nullptr;

std::function<void()> on_core_thread(const std::shared_ptr<TaskRuntime::Core>& core, std::function<void()> work) {
  return [core = core.get(), work = std::move(work)] {
    current_core = core;
    work();
  };
}

}  // namespace

struct TaskHandle::State {
  std::shared_ptr<TaskRuntime::Core> core;
  std::string name;
  std::uint64_t id = 0;
  std::atomic<bool> aborted{false};
  std::atomic<bool> ended{false};
  std::shared_ptr<CancellationToken> cancellation = std::make_shared<CancellationToken>();
  std::function<std::optional<std::chrono::milliseconds>(const TaskHandle&)> step;
  std::function<void()> on_end;
  std::mutex timer_mutex;
  runtime::TimerHandle timer;  // guarded by timer_mutex

  void end() {
    if (!ended.exchange(true)) core->live_tasks.fetch_sub(1);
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
  auto& rt = state->core->runtime;
  std::lock_guard lock(state->timer_mutex);
  if (state->aborted.load()) return state->end();
  state->timer = rt.run_after(
      delay,
      on_core_thread(state->core,
                     [state, &rt] {
                       rt.post_blocking(on_core_thread(state->core, [state] { run_step(state); }), state->name);
                     }),
      state->name);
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

TaskRuntime::TaskRuntime() : core_(std::make_shared<Core>()) {}

TaskRuntime::~TaskRuntime() {
  if (current_core == core_.get()) {
    // The thread running this cannot be joined from itself: the core stays, with its idle
    // threads, for the rest of the process, so that nothing this thread returns to is freed.
    new std::shared_ptr<Core>(std::move(core_));  // NOLINT(cppcoreguidelines-owning-memory)
    return;
  }
  shutdown();
}

void TaskRuntime::shutdown() {
  std::vector<std::shared_ptr<TaskHandle::State>> open;
  {
    std::lock_guard lock(core_->tasks_mutex);
    for (const auto& weak : core_->tasks) {
      if (auto task = weak.lock()) open.push_back(std::move(task));
    }
    core_->tasks.clear();
  }
  // Interrupts the exchanges in progress, so that the join below waits for no renderer.
  for (const auto& task : open) TaskHandle(task).abort();
  core_->runtime.shutdown();
  // A timer still queued holds its task, which holds the core: let go of the core, so that the
  // queue goes with it.
  for (const auto& task : open) {
    std::lock_guard lock(task->timer_mutex);
    task->timer = {};
    task->core.reset();
  }
}

TaskHandle TaskRuntime::spawn_stepped(std::string name, std::chrono::milliseconds first_delay,
                                      std::function<std::optional<std::chrono::milliseconds>(const TaskHandle&)> step,
                                      std::function<void()> on_end) {
  auto state = std::make_shared<TaskHandle::State>();
  state->core = core_;
  state->id = core_->next_task_id.fetch_add(1);
  state->name = std::move(name);
  state->step = std::move(step);
  state->on_end = std::move(on_end);
  core_->live_tasks.fetch_add(1);
  {
    std::lock_guard lock(core_->tasks_mutex);
    std::erase_if(core_->tasks, [](const auto& weak) { return weak.expired(); });
    core_->tasks.push_back(state);
  }
  schedule(state, first_delay);
  return TaskHandle(state);
}

TaskHandle TaskRuntime::run_later(std::string name, std::chrono::milliseconds delay, std::function<void()> work) {
  return spawn_stepped(std::move(name), delay,
                       [work = std::move(work)](const TaskHandle&) -> std::optional<std::chrono::milliseconds> {
                         work();
                         return std::nullopt;
                       });
}

void TaskRuntime::spawn_blocking(std::string name, std::function<void()> work) {
  core_->runtime.post_blocking(on_core_thread(core_, std::move(work)), name);
}

std::uint64_t TaskRuntime::live_task_count() const { return core_->live_tasks.load(); }

}  // namespace corvane::transport_tasks
