#pragma once
// Threads a subsystem starts for work of its own (a start-up pass, a long wait off the caller's
// thread) and owns: none outlives its owner, so none runs on state that is already gone.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "common/result.hpp"

namespace corvane::runtime {

class BackgroundTasks {
 public:
  BackgroundTasks() = default;
  // Asks every task to stop and joins them all.
  ~BackgroundTasks();
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  // Runs `work` on a new thread named `thread_name`; the token is asked to stop when the owner
  // goes. Joins the tasks that have finished first. An error (and nothing runs) when no thread
  // could be started or the owner is already stopping; `work` is then dropped.
  Status spawn(std::string_view thread_name, std::function<void(std::stop_token)> work);
  Status spawn(std::string_view thread_name, std::function<void()> work);

  // Asks every task to stop and refuses new ones, without waiting for them to end. Idempotent.
  void request_stop();

  // Asks every task to stop, joins them all and refuses new ones. Idempotent; must not be
  // called from one of the tasks.
  void stop();

  // Tasks started and not yet joined.
  std::size_t unjoined_count() const;
  // True once `stop` has begun: every spawn from then on is refused.
  bool stopping() const;

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  void join_finished_locked();

  mutable std::mutex mutex_;  // guards tasks_, stopping_
  std::list<Task> tasks_;
  bool stopping_ = false;
};

}  // namespace corvane::runtime
