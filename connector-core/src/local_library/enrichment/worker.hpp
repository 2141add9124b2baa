#pragma once
// The enrichment worker: which process runs it, its start (one per engine handle, on the
// handle's task set), and its loop of rounds that claim one job at a time while staying out of
// the user's way, until its stop.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}

namespace corvane::local_library::enrichment {

inline constexpr std::uint32_t kBoundedResumeAfter = 40;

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

// Asked of the program's sign-in through the handle's library areas; without one nobody else
// refreshes, so this process runs.
OwnershipFacts current_ownership_facts(local_core_adapter::LocalCoreHandle& core);

struct YieldFacts {
  bool reset_priority = false;
  bool scan_session_active = false;
  bool reads_saturated = false;  // a read waits for admission, or four or more run
  bool write_pressure = false;
};
// The yield decision; keeps the consecutive write-pressure count in `write_pressure_yields`.
bool should_yield_enrichment(const YieldFacts& facts, std::atomic<std::uint32_t>& write_pressure_yields);
bool should_yield_enrichment(local_core_adapter::LocalCoreHandle& core);

// Held by the engine handle: whether its worker runs, and that worker's own stop. The worker is
// a task of the handle's task set, so it ends (and is joined) when that set stops, too.
struct WorkerSlot {
  std::atomic<bool> running{false};  // set with `stop`, under its lock; cleared by the run's end
  std::mutex stop_mutex;              // guards stop
  std::stop_source stop{std::nostopstate};
  // The worker's failed claims in a row, and its yields to write pressure in a row.
  std::atomic<std::uint32_t> claim_failures{0};
  std::atomic<std::uint32_t> write_pressure_yields{0};
};

// Starts the worker on `core` when quiet-open settled after work, this process owns enrichment
// and no worker runs on the handle yet; otherwise logs why not. Returns at once.
void spawn_enrichment_worker_if_owner(local_core_adapter::LocalCoreHandle& core);
bool enrichment_worker_running(const local_core_adapter::LocalCoreHandle& core);
// Asks the worker to stop and waits at most `limit`; true once none runs. A stop ends the job's
// waits at once; a request or write already under way is finished first. The process's exit
// path calls it before the objects the worker uses are torn down.
bool stop_enrichment_worker(local_core_adapter::LocalCoreHandle& core, std::chrono::milliseconds limit);
// Tests only: waits until the worker stopped.
void stop_enrichment_worker_for_tests(local_core_adapter::LocalCoreHandle& core);

}  // namespace corvane::local_library::enrichment
