#pragma once
// The service's start-up guards, on the main thread before the runtime exists: the open-file
// limit, the instance lock (or the end of this process), the stale service named in
// "service.lock", and this process's own pid file.

#include <chrono>
#include <cstdint>
#include <optional>

#include "service_control/service_instance_lock.hpp"

namespace corvane::service_start {

// The smaller of the hard limit and 10240 as soft limit; one line on standard error.
void raise_open_file_limit();

// Returns only when this process holds "service.instance.lock": a duplicate ends with status 0
// (after its beacons), a lock that cannot be opened or taken with status 1. During a fresh
// hand-off it retries for 15 s. The lock is the caller's to hold for the life of the process;
// the kernel releases it when the process ends.
[[nodiscard]] service_instance_lock::Acquired acquire_or_exit_service_instance();

// How long a stale service gets to end after SIGTERM (steps of a pause), and after SIGKILL.
struct StaleServiceTimings {
  int term_grace_steps = 20;
  std::chrono::milliseconds term_grace_step{250};
  std::chrono::milliseconds kill_wait{5'000};
};

// Stops a stale service named in "service.lock" (never this process, never anything that is
// not our service) and removes the stale file.
void ensure_single_service_instance(const StaleServiceTimings& timings = {});

}  // namespace corvane::service_start
