#pragma once
// Bounded blocking I/O on detached threads, and the records around the catalogue's one write
// connection: who holds it and since when and the last finalised batch of staged rows, the
// longest hold, the catalogue-reset priority switch and the scan-loop counter, all kept in the
// program's scan session.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/poison_mutex.hpp"
#include "common/result.hpp"

namespace corvane::local::scanner {
struct ScanSession;
}

namespace corvane::local::io {

// ---- bounded I/O --------------------------------------------------------------------------

inline constexpr std::string_view kWorkerDisconnectedText = "io worker disconnected";
inline constexpr std::string_view kTimedOutPrefix = "timed out after ";

// "timed out after {N}s" with N the whole seconds of the limit.
std::string timed_out_text(std::chrono::nanoseconds limit);

namespace detail {
template <typename T>
struct OneShot {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<Result<T>> outcome;
  bool closed = false;  // the worker ended without sending
};
// Runs `body` on a detached thread: one left waiting by an earlier call, or a new one; false
// when the operating system refuses a new thread.
bool spawn_detached(std::function<void()> body);
}  // namespace detail

// Marks the calling thread, while it lives, as running an operation whose time limit is already
// enforced from outside it (a drain worker's job I/O, watched by the drain's monitor): bounded
// calls made there run inline, their outcome passed through as if a worker had run them.
class EnclosingLimit {
 public:
  EnclosingLimit();
  ~EnclosingLimit();
  EnclosingLimit(const EnclosingLimit&) = delete;
  EnclosingLimit& operator=(const EnclosingLimit&) = delete;
  static bool active();

 private:
  bool previous_;
};

// Runs `operation` on an unnamed, detached thread of its own and waits at most `limit` for its
// outcome. The operation returns Result<T>; its error's message is passed through unchanged.
// A worker that overruns is left to finish (its outcome is dropped); one that throws yields
// "io worker disconnected" and never ends the process.
template <typename T, typename Operation>
Result<T> run_with_timeout(std::chrono::nanoseconds limit, Operation operation) {
  if (EnclosingLimit::active()) {
    try {
      Result<T> outcome = operation();
      if (!outcome.ok()) return Error(std::move(outcome).error().message);
      return outcome;
    } catch (...) {
      return Error(std::string(kWorkerDisconnectedText));
    }
  }
  auto slot = std::make_shared<detail::OneShot<T>>();
  const bool started = detail::spawn_detached(
      [slot, operation = std::move(operation)]() mutable {
        std::optional<Result<T>> outcome;
        try {
          outcome.emplace(operation());
        } catch (...) {
        }
        std::lock_guard lock(slot->mutex);
        if (outcome) {
          if (!outcome->ok()) {
            // Only the error's text crosses the channel.
            outcome.emplace(Error(std::move(*outcome).error().message));
          }
          slot->outcome = std::move(outcome);
        } else {
          slot->closed = true;
        }
        slot->ready.notify_all();
      });
  if (!started) return Error("io worker could not be started");
  std::unique_lock lock(slot->mutex);
  if (!slot->ready.wait_for(lock, limit, [&] { return slot->outcome.has_value() || slot->closed; })) {
    return Error(timed_out_text(limit));
  }
  if (!slot->outcome) return Error(std::string(kWorkerDisconnectedText));
  return std::move(*slot->outcome);
}

// ---- write-mutex holder and hold times ----------------------------------------------------

struct WriteMutexHolder {
  std::string label;
  std::chrono::steady_clock::time_point since;
};

// The session's `write_mutex_holder`.
using HolderSlot = PoisonMutex<std::optional<WriteMutexHolder>>;

void note_write_mutex_holder(scanner::ScanSession& session, std::string label);
void clear_write_mutex_holder(scanner::ScanSession& session);
// (label, time held so far), or none without a holder or with a poisoned slot.
std::optional<std::pair<std::string, std::chrono::nanoseconds>> write_mutex_holder_snapshot(
    scanner::ScanSession& session);
void log_write_mutex_busy_after(scanner::ScanSession& session, std::uint64_t waited_ms);
void record_write_guard_held_ms(scanner::ScanSession& session, std::uint64_t held_ms, std::string_view label);
std::uint64_t write_guard_held_ms_session_max(const scanner::ScanSession& session);

// ---- finalize batches and the scan supervisor -----------------------------------------------

// The session's `last_finalize_batch`.
using FinalizeSlot = PoisonMutex<std::optional<std::chrono::steady_clock::time_point>>;
void note_finalize_batch_committed(scanner::ScanSession& session, std::uint32_t rows, std::uint64_t ms);
std::optional<std::chrono::steady_clock::time_point> last_finalize_batch_at(scanner::ScanSession& session);

struct Escalation {
  std::string reason;  // "finalize_batch_stale" or "write_guard_held"
  std::uint64_t ms = 0;
  bool operator==(const Escalation&) const = default;
};
std::optional<Escalation> supervisor_escalation_trigger(scanner::ScanSession& session);
bool should_defer_supervisor_for_parallel_writer(scanner::ScanSession& session,
                                                 std::chrono::nanoseconds max_held);

// ---- scan loops and reset priority ----------------------------------------------------------

void record_scan_loop_detected(scanner::ScanSession& session, std::uint64_t pending_jobs, std::string_view detail);
std::uint64_t scan_loop_detected_count(const scanner::ScanSession& session);
// The session's `catalog_reset_priority`: whether a catalogue reset or edit goes before the
// scan work on the session's catalogue.
void set_catalog_reset_priority(scanner::ScanSession& session, bool on);
bool catalog_reset_priority(const scanner::ScanSession& session);
// Blocks while a catalogue reset holds the session's priority, polling every 25 ms.
void wait_while_catalog_reset_parked(const scanner::ScanSession& session, std::string_view label);


}  // namespace corvane::local::io
