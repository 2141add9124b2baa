#include "proxy/connection_slots.hpp"

#include <sys/socket.h>

#include <algorithm>

namespace corvane::proxy {

namespace {

std::int64_t steady_ticks() {
  // Never 0, which means "not waiting".
  return std::max<std::int64_t>(1, std::chrono::steady_clock::now().time_since_epoch().count());
}

}  // namespace

SlotHold::~SlotHold() { release(); }

void SlotHold::head_complete() { slots_.leave_intake(*this); }

void SlotHold::waiting_for_client(bool waiting) {
  if (!waiting) {
    waiting_since_.store(0, std::memory_order_relaxed);
  } else if (waiting_since_.load(std::memory_order_relaxed) == 0) {
    waiting_since_.store(steady_ticks(), std::memory_order_relaxed);
  }
}

void SlotHold::release() { slots_.release(*this); }

bool SlotHold::was_evicted() const {
  std::lock_guard lock(slots_.mutex_);
  return evicted_;
}

ConnectionSlots::Admission ConnectionSlots::admit(const std::string& address, int fd) {
  Admission admission;
  std::lock_guard lock(mutex_);
  AddressCount& count = by_address_[address];
  const bool slots_scarce = open_ * 2 >= limits_.max_connections;
  if (slots_scarce && count.intake >= limits_.per_address) {
    admission.refusal = Refusal::address_busy;
  } else if (!intake_order_.empty() && intake_order_.size() >= limits_.max_intake) {
    evict_oldest_intake_locked();
    admission.evicted_idle_intake = true;
  } else if (open_ >= limits_.max_connections) {
    if (evict_longest_stalled_locked()) {
      admission.evicted_stalled_stream = true;
    } else {
      admission.refusal = Refusal::full;
    }
  }
  if (admission.refusal != Refusal::none) {
    if (count.open == 0) by_address_.erase(address);
    return admission;
  }
  ++count.intake;
  ++count.open;
  ++open_;
  admission.hold.reset(new SlotHold(*this, address, fd));
  holds_.insert(admission.hold.get());
  admission.hold->intake_place_ = intake_order_.insert(intake_order_.end(), admission.hold.get());
  return admission;
}

bool ConnectionSlots::evict_longest_stalled_locked() {
  SlotHold* longest = nullptr;
  std::int64_t longest_since = 0;
  for (SlotHold* hold : holds_) {
    if (hold->evicted_) continue;
    const std::int64_t since = hold->waiting_since_.load(std::memory_order_relaxed);
    if (since == 0) continue;
    const auto found = by_address_.find(hold->address_);
    if (found == by_address_.end() || found->second.open <= limits_.per_address) continue;
    if (longest == nullptr || since < longest_since) {
      longest = hold;
      longest_since = since;
    }
  }
  if (longest == nullptr) return false;
  longest->evicted_ = true;
  // The descriptor stays open until its connection releases the slot (under this lock), so
  // the shutdown cannot reach a reused descriptor; the connection sees its peer gone.
  ::shutdown(longest->fd_, SHUT_RDWR);
  evictions_.fetch_add(1);
  return true;
}

void ConnectionSlots::evict_oldest_intake_locked() {
  SlotHold* oldest = intake_order_.front();
  leave_intake_locked(*oldest);
  oldest->evicted_ = true;
  // As for a stalled stream: the descriptor is still the connection's own until it releases.
  ::shutdown(oldest->fd_, SHUT_RDWR);
  intake_evictions_.fetch_add(1);
}

void ConnectionSlots::leave_intake_locked(SlotHold& hold) {
  hold.in_intake_ = false;
  intake_order_.erase(hold.intake_place_);
  const auto found = by_address_.find(hold.address_);
  if (found != by_address_.end()) --found->second.intake;
}

void ConnectionSlots::leave_intake(SlotHold& hold) {
  std::lock_guard lock(mutex_);
  if (!hold.in_intake_ || hold.released_) return;
  leave_intake_locked(hold);
}

void ConnectionSlots::release(SlotHold& hold) {
  std::lock_guard lock(mutex_);
  if (hold.released_) return;
  hold.released_ = true;
  if (hold.in_intake_) leave_intake_locked(hold);
  holds_.erase(&hold);
  --open_;
  const auto found = by_address_.find(hold.address_);
  if (found == by_address_.end()) return;
  if (--found->second.open == 0) by_address_.erase(found);
}

std::size_t ConnectionSlots::open_connections() const {
  std::lock_guard lock(mutex_);
  return open_;
}

}  // namespace corvane::proxy
