#pragma once
// Admission of warm-network recovery bursts: one burst at a time, concurrent requests wait
// for the running one instead of starting their own, and bursts that found nothing put a
// growing back-off in front of the next one.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "common/poison_mutex.hpp"
#include "common/time.hpp"

namespace corvane::discovery_recovery {

enum class RecoveryRunOutcome { Resolved, CompletedUnresolved, Coalesced, SkippedBackoff };

// "Resolved", "CompletedUnresolved", "Coalesced", "SkippedBackoff".
std::string_view display_name(RecoveryRunOutcome outcome);

// Called once by the burst with whether it resolved discovery. Dropped uncalled (the burst
// was abandoned), it ends the burst as unresolved, so no request waits for a dead burst.
class BurstDone {
 public:
  void operator()(bool resolved) const;

  struct Slot;
  explicit BurstDone(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}

 private:
  std::shared_ptr<Slot> slot_;
};

// Starts the burst; it may finish on any thread, later, by calling `done`.
using Burst = std::function<void(BurstDone done)>;
using OutcomeCallback = std::function<void(RecoveryRunOutcome)>;

class RecoveryState : public std::enable_shared_from_this<RecoveryState> {
 public:
  static std::shared_ptr<RecoveryState> create(const time::Clock& clock = time::system_clock());

  std::optional<std::chrono::steady_clock::duration> backoff_remaining(time::SteadyTime now);

  // The admission protocol. `on_outcome` is called once: at once for a skipped request,
  // after the burst for the admitted one and for every request that waited for it.
  void run(Burst burst, OutcomeCallback on_outcome);

  // Ends a burst: clears the in-flight flag, moves the back-off, wakes the waiters.
  void finish(bool resolved, time::SteadyTime now);

  std::uint32_t consecutive_failures() const { return consecutive_failures_.load(); }
  bool is_in_flight() const { return in_flight_.load(); }

 private:
  explicit RecoveryState(const time::Clock& clock) : clock_(clock) {}

  const time::Clock& clock_;
  PoisonMutex<std::optional<time::SteadyTime>> backoff_until_;
  std::atomic<std::uint32_t> consecutive_failures_{0};
  std::atomic<bool> in_flight_{false};
  // The notifier: waiters register under it, and finish takes them under it, so a waiter
  // cannot miss the end of the burst it saw running.
  std::mutex finished_mutex_;
  std::vector<std::function<void()>> finished_waiters_;
};

// The process-wide instance, created on first use: the entry point of the warm-network
// command. The outcome line is the caller's to write.
void run_recovery(Burst burst, OutcomeCallback on_outcome);

}  // namespace corvane::discovery_recovery
