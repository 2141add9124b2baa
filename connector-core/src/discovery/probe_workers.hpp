#pragma once
// A few threads that run blocking device probes side by side and hand each answer back to
// the thread that owns the decisions, so a device that is slow to answer (or never does)
// holds up its own probe only. The threads start with the first probes that need them, so a
// loop with nothing to probe holds none.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

namespace corvane::keepalive {

class ProbeWorkers {
 public:
  // What to do with a probe's answer; runs on the owner's thread.
  using Apply = std::function<void()>;
  // The probe; runs on a worker and returns what to do with its answer.
  using Probe = std::function<Apply()>;

  // At most `threads` probes run at once, on as many threads.
  ProbeWorkers(std::size_t threads, std::string thread_name);
  // Waits for the probes that are running; queued ones are dropped unrun.
  ~ProbeWorkers();
  ProbeWorkers(const ProbeWorkers&) = delete;
  ProbeWorkers& operator=(const ProbeWorkers&) = delete;

  // Queues the probe under `key`; it starts as soon as a worker is free.
  void submit(std::string key, Probe probe);
  // Whether a probe under `key` is queued, running, or finished and not yet applied.
  bool holds(const std::string& key) const;
  // Runs the apply steps of the finished probes in the order they finished; answers their keys.
  std::vector<std::string> apply_finished();
  // Blocks until a probe has finished, `deadline` passes, `stop` is requested or the owner is
  // woken.
  void wait_for_finished(std::chrono::steady_clock::time_point deadline, const std::stop_token& stop);
  // Ends the owner's wait (the next one, when it is not waiting); from any thread.
  void wake();
  // Blocks until every submitted probe has finished.
  void wait_until_idle();

 private:
  void work();

  // Starts a thread when every one is busy and the limit allows; under the lock.
  void add_thread_if_needed();

  std::string thread_name_;
  std::size_t max_threads_;
  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable_any changed_;
  std::deque<std::pair<std::string, Probe>> queued_;
  std::vector<std::pair<std::string, Apply>> finished_;
  std::unordered_set<std::string> held_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  bool woken_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace corvane::keepalive
