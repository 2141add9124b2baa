#pragma once
// Where the quiet-open phase of the library stands: 0 not started, 1 running, 2 settled with
// nothing changed, 3 settled after work (a scan completed). Background passes that follow a
// scan (enrichment, thumbnail backfill) wait for state 3.

#include <atomic>
#include <cstdint>

namespace corvane::local_library::quiet_open {

inline constexpr std::uint8_t kNotRun = 0;
inline constexpr std::uint8_t kRunning = 1;
inline constexpr std::uint8_t kSettledUnchanged = 2;
inline constexpr std::uint8_t kSettledAfterWork = 3;

extern std::atomic<std::uint8_t> QUIET_OPEN_STATE;

// Store 2 or 3, then write the "quiet_open_settled" event; the last call wins.
void finish_quiet_open_unchanged();
void finish_quiet_open_after_work();
inline bool finished_after_work() { return QUIET_OPEN_STATE.load() == kSettledAfterWork; }

}  // namespace corvane::local_library::quiet_open
