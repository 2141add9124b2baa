#pragma once
// Process-wide scan timing counters that the scan timing report reads and clears per scan.

#include <atomic>
#include <cstdint>

namespace corvane::local::scanner::timing {

// Nanoseconds spent waiting for the write connection during scans.
extern std::atomic<std::uint64_t> MUTEX_WAIT_NS;
// Jobs released because their scan generation was outdated.
extern std::atomic<std::uint64_t> FENCE_ABANDONED_JOBS;

}  // namespace corvane::local::scanner::timing
