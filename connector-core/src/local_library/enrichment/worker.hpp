#pragma once
// The enrichment worker: which process runs it, its start (one per process), and its endless
// loop of rounds that claim one job at a time while staying out of the user's way.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace corvane::local_library::enrichment {

inline constexpr std::uint32_t kBoundedResumeAfter = 40;

extern std::atomic<std::uint32_t> CONSECUTIVE_CLAIM_FAILURES;
extern std::atomic<std::uint32_t> CONSECUTIVE_WRITE_PRESSURE_YIELDS;

struct OwnershipFacts {
  bool session_dead = false;
  bool refresh_owner_active = false;  // the background service owns token refresh
  bool handoff_in_progress = false;   // refresh is being handed to the service
  std::optional<std::uint32_t> lock_pid;
  std::uint32_t self_pid = 0;
  bool lock_pid_is_live_service = false;
};
// Run only in the process that owns refresh: the service while it does, else the application.
bool ownership_says_run(const OwnershipFacts& facts);
// "service" or "gui": who runs enrichment when this process does not.
std::string owner_name(const OwnershipFacts& facts);

// Sign-in is another subsystem's: the library listener answers for it.
OwnershipFacts current_ownership_facts();

struct YieldFacts {
  bool reset_priority = false;
  bool scan_session_active = false;
  bool reads_saturated = false;  // a read waits for admission, or four or more run
  bool write_pressure = false;
};
// The yield decision; keeps the consecutive write-pressure count.
bool should_yield_enrichment(const YieldFacts& facts);
bool should_yield_enrichment();

// Starts the worker when quiet-open settled after work, this process owns enrichment and no
// worker runs in it yet; otherwise logs why not. Returns at once.
void spawn_enrichment_worker_if_owner();
bool enrichment_worker_running();
// Asks the worker to end after its current round and waits at most `limit`; true once none runs.
// The process's exit path calls it before the objects the worker uses are torn down.
bool stop_enrichment_worker(std::chrono::milliseconds limit);
// Tests only: the worker ends after its current round (a process's worker otherwise never ends).
void stop_enrichment_worker_for_tests();

// Held by the engine handle: when the handle goes (a test binary's end, where nothing stopped
// the worker first), the worker is asked to stop and given two seconds, so that it is not
// mid-round while the logger and the other objects it uses are torn down. The app stops it on
// its own exit path, earlier.
struct StopWorkerAtEnd {
  StopWorkerAtEnd() = default;
  StopWorkerAtEnd(const StopWorkerAtEnd&) = delete;
  StopWorkerAtEnd& operator=(const StopWorkerAtEnd&) = delete;
  ~StopWorkerAtEnd();
};

}  // namespace corvane::local_library::enrichment
