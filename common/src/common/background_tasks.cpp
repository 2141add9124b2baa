#include "common/background_tasks.hpp"

#include <atomic>
#include <system_error>

#include "common/thread_name.hpp"

namespace corvane::runtime {

BackgroundTasks::~BackgroundTasks() { stop(); }

Status BackgroundTasks::spawn(std::string_view thread_name, std::function<void()> work) {
  return spawn(thread_name, [work = std::move(work)](std::stop_token) { work(); });
}

Status BackgroundTasks::spawn(std::string_view thread_name, std::function<void(std::stop_token)> work) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mutex_);
  if (stopping_) return Error("background tasks are stopping");
  join_finished_locked();
  try {
    tasks_.push_back(Task{std::jthread([name = std::string(thread_name), work = std::move(work),
                                        finished](std::stop_token stop) {
                            thread_name::set_current(name);
                            // The flag is set on every way out, so that the next spawn joins it.
                            struct MarkFinished {
                              std::atomic<bool>& flag;
                              ~MarkFinished() { flag.store(true); }
                            } mark{*finished};
                            work(std::move(stop));
                          }),
                          finished});
  } catch (const std::system_error& error) {
    return Error(error.what());
  }
  return {};
}

void BackgroundTasks::request_stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  for (auto& task : tasks_) task.thread.request_stop();
}

void BackgroundTasks::stop() {
  std::list<Task> joining;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    joining.swap(tasks_);
  }
  for (auto& task : joining) {
    task.thread.request_stop();
    // The owner's last holder was one of its own tasks, dropping it on the way out: that task
    // cannot join itself, and it has nothing left to run.
    if (task.thread.get_id() == std::this_thread::get_id()) task.thread.detach();
  }
  // Joined outside the lock: a task may still spawn (and be refused) meanwhile.
  joining.clear();
}

std::size_t BackgroundTasks::unjoined_count() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

bool BackgroundTasks::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

void BackgroundTasks::join_finished_locked() {
  // A finished task's thread is at most returning from its body: the join is short.
  tasks_.remove_if([](const Task& task) { return task.finished->load(); });
}

}  // namespace corvane::runtime
