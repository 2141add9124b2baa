#pragma once
// The refresh slot: at most one token refresh runs in a process at a time (the program's
// sign-in state holds the one slot).
// Callers that find the slot taken wait for its release and try again. A holder that has
// kept it past its deadline is stale and may be broken by the next caller; the slot's
// generation makes sure a holder whose slot was taken from it by force never releases a
// later holder's slot. It knows nothing about tokens.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/poison_mutex.hpp"
#include "common/time.hpp"
#include "common/watch.hpp"

namespace corvane::auth::auth_refresh_inflight {

inline constexpr std::chrono::seconds kRefreshSlotStaleAfter{120};
// The grant's time limit, as the HTTP time-out release reports it.
inline constexpr std::chrono::seconds kRefreshHttpTimeout{8};

class RefreshSlot {
 public:
  explicit RefreshSlot(const time::Clock& clock = time::system_clock());
  RefreshSlot(const RefreshSlot&) = delete;
  RefreshSlot& operator=(const RefreshSlot&) = delete;

  // One try: the holder's generation when the slot was taken, else nothing, counted as a
  // coalesced waiter, and `releases` fires on the next release. It was subscribed before the
  // try, so a release in between is never missed.
  struct Attempt {
    std::optional<std::uint64_t> generation;
    watch::Receiver<std::uint64_t> releases;
  };
  Attempt try_acquire();
  // Waits on the calling thread until the slot is taken; returns the holder's generation.
  std::uint64_t acquire_blocking();

  // The holder's release: frees the slot while `generation` still owns it, else nothing.
  void release_if_owner(std::uint64_t generation);
  // Frees the slot whoever holds it and wakes every waiter; the generation stays.
  void force_clear();
  // Frees a slot held past its deadline (logged, with a beacon) and moves the generation on.
  bool break_stale_if_needed();
  // Frees the slot after a refresh's HTTP time-out, logged with a beacon; generation moves on.
  void abort_on_http_timeout(std::string_view caller, std::string_view fp);
  // Frees the slot after a failed write-back of the sign-in file, logged with a beacon;
  // generation moves on.
  void abort_on_writeback_failed(std::string_view caller, std::string_view fp, std::string_view os_error);

  bool in_flight() const { return in_flight_.load(std::memory_order_acquire); }
  // Breaks a stale slot first, then answers whether a refresh holds it.
  bool in_flight_after_stale_check();
  std::uint64_t coalesce_count() const { return coalesce_waiters_.load(); }
  std::uint64_t generation() const { return generation_.load(); }

 private:
  void clear_and_advance_generation();

  const time::Clock& clock_;
  std::atomic<bool> in_flight_{false};
  // Times a caller found the slot taken since it was last taken.
  std::atomic<std::uint64_t> coalesce_waiters_{0};
  std::atomic<std::uint64_t> generation_{0};
  PoisonMutex<std::optional<time::SteadyTime>> deadline_;
  // Counts releases; every waiter watches it.
  watch::Sender<std::uint64_t> releases_;
};

}  // namespace corvane::auth::auth_refresh_inflight
