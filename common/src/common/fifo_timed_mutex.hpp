#pragma once
// A timed mutex that serves its takers in the order they came. A holder that releases it and
// takes it again at once (a pass that writes batch after batch) goes behind those already
// waiting: std::timed_mutex lets it take the lock back before a woken waiter has run, so on a
// busy machine a waiter can go unserved for as long as the loop lasts.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>

namespace corvane {

class FifoTimedMutex {
 public:
  FifoTimedMutex() = default;
  FifoTimedMutex(const FifoTimedMutex&) = delete;
  FifoTimedMutex& operator=(const FifoTimedMutex&) = delete;

  void lock() { (void)acquire(std::nullopt); }

  // Takes the mutex only when it is free and nobody waits for it.
  bool try_lock() {
    std::lock_guard state(state_);
    if (held_ || !waiting_.empty()) return false;
    held_ = true;
    return true;
  }

  template <typename Rep, typename Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& limit) {
    return acquire(std::chrono::steady_clock::now() + limit);
  }

  template <typename Clock, typename Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
    const auto left = deadline - Clock::now();
    return acquire(std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(left));
  }

  void unlock() {
    {
      std::lock_guard state(state_);
      held_ = false;
      if (waiting_.empty()) return;
    }
    turn_.notify_all();
  }

  // Takers waiting for the mutex now.
  std::size_t waiting() const {
    std::lock_guard state(state_);
    return waiting_.size();
  }

 private:
  bool acquire(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock state(state_);
    if (!held_ && waiting_.empty()) {
      held_ = true;
      return true;
    }
    const std::uint64_t ticket = next_ticket_++;
    waiting_.insert(ticket);
    const auto my_turn = [&] { return !held_ && *waiting_.begin() == ticket; };
    const bool mine = deadline ? turn_.wait_until(state, *deadline, my_turn) : (turn_.wait(state, my_turn), true);
    waiting_.erase(ticket);
    if (mine) {
      held_ = true;
      return true;
    }
    // A taker that gives up at the head of the line lets the next one go.
    const bool next_may_go = !held_ && !waiting_.empty();
    state.unlock();
    if (next_may_go) turn_.notify_all();
    return false;
  }

  mutable std::mutex state_;  // guards held_, next_ticket_, waiting_
  std::condition_variable turn_;
  bool held_ = false;
  std::uint64_t next_ticket_ = 0;
  // The tickets of the takers waiting, the oldest first.
  std::set<std::uint64_t> waiting_;
};

}  // namespace corvane
