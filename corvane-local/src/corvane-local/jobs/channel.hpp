#pragma once
// The drain's two channels: a bounded many-to-one queue of writer requests, and the one-slot
// acknowledgement a worker waits on.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace corvane::local::jobs {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) { items_.reserve(capacity); }

  // Blocks while full; false when the receiver is gone. Wakes the receiver only once the queue
  // holds what it waits for.
  bool send(T item) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return items_.size() < capacity_ || receiver_closed_; });
    if (receiver_closed_) return false;
    items_.push_back(std::move(item));
    const bool wake = wake_at_ != 0 && items_.size() >= wake_at_;
    lock.unlock();
    if (wake) not_empty_.notify_one();
    return true;
  }

  // Wakes a waiting receiver whatever the queue holds: a sender is about to wait for its answer.
  void nudge() {
    std::unique_lock lock(mutex_);
    nudged_ = true;
    const bool waiting = wake_at_ != 0;
    lock.unlock();
    if (waiting) not_empty_.notify_one();
  }

  enum class Wait { Item, TimedOut, Closed };
  // Waits until `deadline` (none: without limit) for `wake_at` items (at least one), for the
  // last sender to go or for a nudge, then moves the queued items, at most `most` of them, to the
  // end of `out` at once. Items queued when the wait ends are taken even when fewer than
  // `wake_at`; Closed only when nothing is queued and every sender is gone.
  template <typename Vector>
  Wait receive_some(std::optional<std::chrono::steady_clock::time_point> deadline, std::size_t most,
                    std::size_t wake_at, Vector& out) {
    // The queue's storage is swapped for this spare one, kept at full capacity, so that neither
    // senders nor the take allocate under the lock; beyond `most`, the rest is moved back.
    std::vector<T> taken = std::move(spare_);
    taken.clear();
    taken.reserve(capacity_);
    std::unique_lock lock(mutex_);
    wake_at_ = std::max<std::size_t>(wake_at, 1);
    const auto ready = [&] { return items_.size() >= wake_at_ || senders_ == 0 || nudged_; };
    if (deadline) {
      (void)not_empty_.wait_until(lock, *deadline, ready);
    } else {
      not_empty_.wait(lock, ready);
    }
    wake_at_ = 0;
    nudged_ = false;
    if (items_.empty()) {
      spare_ = std::move(taken);
      return senders_ == 0 ? Wait::Closed : Wait::TimedOut;
    }
    const bool was_full = items_.size() >= capacity_;
    const std::size_t count = std::min(std::max<std::size_t>(most, 1), items_.size());
    for (std::size_t i = count; i < items_.size(); ++i) taken.push_back(std::move(items_[i]));
    items_.swap(taken);
    lock.unlock();
    if (was_full) not_full_.notify_all();
    for (std::size_t i = 0; i < count; ++i) out.push_back(std::move(taken[i]));
    taken.clear();
    spare_ = std::move(taken);
    return Wait::Item;
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void drop_sender() {
    std::lock_guard lock(mutex_);
    if (senders_ > 0 && --senders_ == 0) not_empty_.notify_all();
  }
  // The receiver is gone: senders stop waiting and fail; anything queued is dropped.
  void close_receiver() {
    std::vector<T> dropped;
    {
      std::lock_guard lock(mutex_);
      receiver_closed_ = true;
      dropped.swap(items_);
      not_full_.notify_all();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::vector<T> items_;
  std::vector<T> spare_;  // the receiver's: storage to swap in at the next take
  std::size_t capacity_;
  std::size_t senders_ = 0;
  bool receiver_closed_ = false;
  std::size_t wake_at_ = 0;  // while the receiver waits: how many queued items wake it
  bool nudged_ = false;
};

// One sender's handle on a queue: copies count as senders; the queue closes when the last goes.
template <typename T>
class QueueSender {
 public:
  explicit QueueSender(std::shared_ptr<BoundedQueue<T>> queue) : queue_(std::move(queue)) {
    queue_->add_sender();
  }
  QueueSender(const QueueSender& other) : queue_(other.queue_) {
    if (queue_) queue_->add_sender();
  }
  QueueSender(QueueSender&& other) noexcept : queue_(std::move(other.queue_)) {}
  QueueSender& operator=(const QueueSender&) = delete;
  QueueSender& operator=(QueueSender&&) = delete;
  ~QueueSender() {
    if (queue_) queue_->drop_sender();
  }
  bool send(T item) const { return queue_ && queue_->send(std::move(item)); }

 private:
  std::shared_ptr<BoundedQueue<T>> queue_;
};

// The one-slot acknowledgement: the first answer wins; later answers have no effect.
class AckSlot {
 public:
  void answer(Status status) {
    std::lock_guard lock(mutex_);
    if (answer_ || dropped_) return;
    answer_.emplace(std::move(status));
    ready_.notify_all();
  }
  // The owning request went away without an answer.
  void drop() {
    std::lock_guard lock(mutex_);
    if (answer_) return;
    dropped_ = true;
    ready_.notify_all();
  }
  bool answered() {
    std::lock_guard lock(mutex_);
    return answer_.has_value() || dropped_;
  }
  enum class Wait { Answered, TimedOut, Lost };
  Wait wait_for(std::chrono::nanoseconds limit, std::optional<Status>& out) {
    return wait_until(std::chrono::steady_clock::now() + limit, out);
  }
  // A deadline already passed only looks.
  Wait wait_until(std::chrono::steady_clock::time_point deadline, std::optional<Status>& out) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_until(lock, deadline, [&] { return answer_.has_value() || dropped_; })) {
      return Wait::TimedOut;
    }
    if (!answer_) return Wait::Lost;
    out = *answer_;
    return Wait::Answered;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<Status> answer_;
  bool dropped_ = false;
};

// The acknowledgement sender a writer request carries: dropping it unanswered tells the worker
// the acknowledgement is lost.
class AckSender {
 public:
  explicit AckSender(std::shared_ptr<AckSlot> slot) : slot_(std::move(slot)) {}
  AckSender(AckSender&& other) noexcept : slot_(std::move(other.slot_)) {}
  AckSender& operator=(AckSender&&) = delete;
  AckSender(const AckSender&) = delete;
  ~AckSender() {
    if (slot_) slot_->drop();
  }
  void answer(Status status) {
    if (slot_) slot_->answer(std::move(status));
  }

 private:
  std::shared_ptr<AckSlot> slot_;
};

}  // namespace corvane::local::jobs
