#include "discovery/probe_workers.hpp"

#include <algorithm>
#include <exception>

#include "common/thread_name.hpp"
#include "diagnostics/panic_hook.hpp"

namespace corvane::keepalive {

ProbeWorkers::ProbeWorkers(std::size_t threads, std::string thread_name)
    : thread_name_(std::move(thread_name)), max_threads_(std::max<std::size_t>(threads, 1)) {}

ProbeWorkers::~ProbeWorkers() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queued_.clear();
    threads.swap(threads_);
  }
  changed_.notify_all();
  for (auto& thread : threads) thread.join();
}

void ProbeWorkers::add_thread_if_needed() {
  const std::size_t idle = threads_.size() - running_;
  if (queued_.size() <= idle || threads_.size() >= max_threads_) return;
  threads_.emplace_back([this] { work(); });
}

void ProbeWorkers::submit(std::string key, Probe probe) {
  {
    std::lock_guard lock(mutex_);
    held_.insert(key);
    queued_.emplace_back(std::move(key), std::move(probe));
    add_thread_if_needed();
  }
  changed_.notify_all();
}

bool ProbeWorkers::holds(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return held_.contains(key);
}

std::vector<std::string> ProbeWorkers::apply_finished() {
  std::vector<std::pair<std::string, Apply>> finished;
  {
    std::lock_guard lock(mutex_);
    finished.swap(finished_);
  }
  std::vector<std::string> keys;
  keys.reserve(finished.size());
  for (auto& [key, apply] : finished) {
    if (apply) apply();
    keys.push_back(key);
  }
  {
    std::lock_guard lock(mutex_);
    for (const auto& key : keys) held_.erase(key);
  }
  return keys;
}

void ProbeWorkers::wait_for_finished(std::chrono::steady_clock::time_point deadline, const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, stop, deadline, [this] { return !finished_.empty() || woken_; });
  woken_ = false;
}

void ProbeWorkers::wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  changed_.notify_all();
}

void ProbeWorkers::wait_until_idle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return queued_.empty() && running_ == 0; });
}

void ProbeWorkers::work() {
  thread_name::set_current(thread_name_);
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
    if (stopping_) return;
    auto [key, probe] = std::move(queued_.front());
    queued_.pop_front();
    ++running_;
    lock.unlock();
    Apply apply;
    try {
      apply = probe();
    } catch (...) {
      // The probe failed as a task would; its device is probed again next time.
      panic_hook::report_task_panic(std::current_exception(), thread_name_);
    }
    lock.lock();
    --running_;
    finished_.emplace_back(std::move(key), std::move(apply));
    changed_.notify_all();
  }
}

}  // namespace corvane::keepalive
