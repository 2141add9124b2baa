#pragma once
// A pause a background task's owner can cut short: the owner's stop wakes it at once.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace corvane::local_library {

// False when `stop` was asked before the pause ran out.
inline bool sleep_unless_stopped(std::stop_token stop, std::chrono::steady_clock::duration pause) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  (void)woken.wait_for(lock, stop, pause, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace corvane::local_library
