#pragma once
// A mutex around a value that marks itself poisoned when a guard is released while an
// exception unwinds the holder's stack: the data may be half-updated, and later holders
// must decide whether to take it over.

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "common/result.hpp"

namespace corvane {

inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";

inline Error poisoned_lock_error() { return Error(std::string(kPoisonedLockText)); }

// `Mutex` is std::mutex, or a timed mutex (std::timed_mutex, FifoTimedMutex) where a holder may
// be waited for with a limit.
template <typename T, typename Mutex = std::mutex>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_on_entry_(other.exceptions_on_entry_),
          was_poisoned_(other.was_poisoned_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    // Whether the lock was poisoned when this guard took it.
    bool was_poisoned() const { return was_poisoned_; }

    T& operator*() { return owner_->value_; }
    const T& operator*() const { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    const T* operator->() const { return &owner_->value_; }

    // Releases early; poisons the mutex when called during unwinding.
    void release() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_on_entry_) {
        owner_->poisoned_.store(true, std::memory_order_release);
      }
      lock_.unlock();
      owner_ = nullptr;
    }

   private:
    friend class PoisonMutex;
    Guard(PoisonMutex* owner, std::unique_lock<Mutex> lock)
        : owner_(owner),
          lock_(std::move(lock)),
          exceptions_on_entry_(std::uncaught_exceptions()),
          was_poisoned_(owner->poisoned_.load(std::memory_order_acquire)) {}

    PoisonMutex* owner_;
    std::unique_lock<Mutex> lock_;
    int exceptions_on_entry_;
    bool was_poisoned_;
  };

  PoisonMutex() = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Blocks until the mutex is free. The guard tells whether the lock was poisoned; callers
  // that must not see half-updated data check `was_poisoned()`.
  Guard lock() { return Guard(this, std::unique_lock<Mutex>(mutex_)); }

  // Blocks until the mutex is free; fails with the poisoned-lock error when poisoned.
  Result<Guard> lock_checked() {
    Guard guard = lock();
    if (guard.was_poisoned()) return poisoned_lock_error();
    return Result<Guard>(std::move(guard));
  }

  // Never blocks: no guard when another holder has the mutex.
  std::optional<Guard> try_lock() {
    std::unique_lock<Mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return Guard(this, std::move(lock));
  }

  // Waits at most `limit` for the mutex: no guard when it is still held then.
  std::optional<Guard> try_lock_for(std::chrono::steady_clock::duration limit)
    requires requires(Mutex& m) { m.try_lock_for(limit); }
  {
    std::unique_lock<Mutex> lock(mutex_, std::defer_lock);
    if (!lock.try_lock_for(limit)) return std::nullopt;
    return Guard(this, std::move(lock));
  }

  // Takers waiting now, for a mutex that counts them (FifoTimedMutex).
  std::size_t waiting() const
    requires requires(const Mutex& m) { m.waiting(); }
  {
    return mutex_.waiting();
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  void clear_poison() { poisoned_.store(false, std::memory_order_release); }

 private:
  Mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace corvane
