#pragma once
// A watch channel: one latest value, replaced by senders, read by receivers that can tell
// whether it changed since they last looked and can wait for the next change.
// Closed once every sender is gone; receivers still read the last value.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace corvane::watch {

template <typename T>
class Sender;
template <typename T>
class Receiver;

enum class WaitResult {
  Changed,   // a value newer than the receiver's last seen one is there
  Closed,    // every sender is gone and nothing new is left to see
  TimedOut,
};

namespace detail {

template <typename T>
struct Shared {
  explicit Shared(T initial) : value(std::move(initial)) {}

  // Guards everything below.
  std::mutex mutex;
  std::condition_variable changed;
  T value;
  std::uint64_t version = 0;
  std::size_t sender_count = 1;
  bool closed = false;
  // One-shot callbacks waiting for a version newer than `seen`, or for the close.
  struct Waiter {
    std::uint64_t id;
    std::uint64_t seen;
    std::function<void()> callback;
  };
  std::vector<Waiter> waiters;
  std::uint64_t next_waiter_id = 1;

  // Hands the waiters that are due to the caller, who runs them after unlocking: a callback
  // may take the channel's lock again.
  std::vector<std::function<void()>> take_due_waiters() {
    std::vector<std::function<void()>> due;
    auto kept = waiters.begin();
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
      if (closed || it->seen != version) {
        due.push_back(std::move(it->callback));
      } else {
        if (kept != it) *kept = std::move(*it);
        ++kept;
      }
    }
    waiters.erase(kept, waiters.end());
    return due;
  }
};

}  // namespace detail

// A read of the current value that holds the channel's lock while it lives: keep it short,
// and never send on the same channel while holding it.
template <typename T>
class Ref {
 public:
  const T& operator*() const { return shared_->value; }
  const T* operator->() const { return &shared_->value; }

 private:
  friend class Receiver<T>;
  explicit Ref(detail::Shared<T>* shared) : shared_(shared), lock_(shared->mutex) {}
  detail::Shared<T>* shared_;
  std::unique_lock<std::mutex> lock_;
};

template <typename T>
class Sender {
 public:
  Sender(const Sender& other) : shared_(other.shared_) { add_sender(); }
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      drop();
      shared_ = other.shared_;
      add_sender();
    }
    return *this;
  }
  Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      drop();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~Sender() { drop(); }

  // Replaces the value and wakes every waiter.
  void send(T value) {
    send_modify([&](T& current) { current = std::move(value); });
  }

  // Changes the value in place (under the channel's lock) and wakes every waiter.
  template <typename Modify>
  void send_modify(Modify&& modify) {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(shared_->mutex);
      std::forward<Modify>(modify)(shared_->value);
      ++shared_->version;
      due = shared_->take_due_waiters();
    }
    shared_->changed.notify_all();
    for (auto& callback : due) callback();
  }

  // A copy of the current value.
  T get() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->value;
  }

  // A new receiver that has seen the current value.
  Receiver<T> subscribe() const { return Receiver<T>(shared_); }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel(U initial);
  explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}

  void add_sender() {
    std::lock_guard lock(shared_->mutex);
    ++shared_->sender_count;
  }

  void drop() {
    if (!shared_) return;
    std::vector<std::function<void()>> due;
    bool closed_now = false;
    {
      std::lock_guard lock(shared_->mutex);
      if (--shared_->sender_count == 0) {
        shared_->closed = closed_now = true;
        due = shared_->take_due_waiters();
      }
    }
    if (closed_now) shared_->changed.notify_all();
    for (auto& callback : due) callback();
    shared_.reset();
  }

  std::shared_ptr<detail::Shared<T>> shared_;
};

template <typename T>
class Receiver {
 public:
  // A copy of the current value; does not mark it seen.
  T get() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->value;
  }

  // A copy of the current value, marked seen.
  T get_and_mark_seen() {
    std::lock_guard lock(shared_->mutex);
    seen_ = shared_->version;
    return shared_->value;
  }

  // The current value under the channel's lock; does not mark it seen.
  Ref<T> borrow() const { return Ref<T>(shared_.get()); }

  // Whether a value newer than the last seen one has been sent.
  bool has_changed() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->version != seen_;
  }

  void mark_seen() {
    std::lock_guard lock(shared_->mutex);
    seen_ = shared_->version;
  }

  bool is_closed() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->closed;
  }

  // Blocks until a newer value arrives (and marks it seen), the channel closes, or the time
  // is up. A change not yet seen counts even when the channel has closed since.
  template <typename Rep, typename Period>
  WaitResult wait_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(shared_->mutex);
    const bool woken = shared_->changed.wait_for(
        lock, timeout, [&] { return shared_->version != seen_ || shared_->closed; });
    if (!woken) return WaitResult::TimedOut;
    if (shared_->version != seen_) {
      seen_ = shared_->version;
      return WaitResult::Changed;
    }
    return WaitResult::Closed;
  }

  // Calls `callback` once, as soon as a value newer than the last seen one is there or the
  // channel closes: at once (on this thread) when that is already so, else on the thread that
  // sends or drops the last sender. The callback does not mark anything seen; it usually
  // hands work to another thread or executor that then reads the receiver. Returns an id
  // for cancel_notification.
  std::uint64_t notify_on_change(std::function<void()> callback) {
    std::unique_lock lock(shared_->mutex);
    const std::uint64_t id = shared_->next_waiter_id++;
    if (shared_->version != seen_ || shared_->closed) {
      lock.unlock();
      callback();
      return id;
    }
    shared_->waiters.push_back({id, seen_, std::move(callback)});
    return id;
  }

  // Drops a pending callback; false when it already ran (or never was registered).
  bool cancel_notification(std::uint64_t id) {
    std::lock_guard lock(shared_->mutex);
    for (auto it = shared_->waiters.begin(); it != shared_->waiters.end(); ++it) {
      if (it->id == id) {
        shared_->waiters.erase(it);
        return true;
      }
    }
    return false;
  }

 private:
  friend class Sender<T>;
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel(U initial);
  explicit Receiver(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {
    std::lock_guard lock(shared_->mutex);
    seen_ = shared_->version;
  }

  std::shared_ptr<detail::Shared<T>> shared_;
  // The version this receiver last looked at; each copy of a receiver keeps its own.
  std::uint64_t seen_ = 0;
};

// A channel holding `initial`; the receiver starts having seen it.
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto shared = std::make_shared<detail::Shared<T>>(std::move(initial));
  Receiver<T> receiver(shared);
  return {Sender<T>(std::move(shared)), std::move(receiver)};
}

}  // namespace corvane::watch
