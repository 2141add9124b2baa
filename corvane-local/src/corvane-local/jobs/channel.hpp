#pragma once
// The drain's two channels: a bounded many-to-one queue of writer requests, and the one-slot
// acknowledgement a worker waits on.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/result.hpp"

namespace corvane::local::jobs {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

  // Blocks while full; false when the receiver is gone.
  bool send(T item) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return items_.size() < capacity_ || receiver_closed_; });
    if (receiver_closed_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  enum class Wait { Item, TimedOut, Closed };
  // Waits until `deadline` (none: without limit) for an item.
  Wait receive(std::optional<std::chrono::steady_clock::time_point> deadline, std::optional<T>& out) {
    std::unique_lock lock(mutex_);
    const auto ready = [&] { return !items_.empty() || senders_ == 0; };
    if (deadline) {
      if (!not_empty_.wait_until(lock, *deadline, ready)) return Wait::TimedOut;
    } else {
      not_empty_.wait(lock, ready);
    }
    if (items_.empty()) return Wait::Closed;
    out.emplace(std::move(items_.front()));
    items_.pop_front();
    not_full_.notify_one();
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
    std::deque<T> dropped;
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
  std::deque<T> items_;
  std::size_t capacity_;
  std::size_t senders_ = 0;
  bool receiver_closed_ = false;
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
