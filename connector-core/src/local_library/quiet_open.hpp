#pragma once
// Whether the catalogue was quietly opened and whether that, or a scan, did catalogue work: the
// thumbnail backfill starts only after catalogue work.

#include <atomic>
#include <cstdint>

namespace corvane::local_library::quiet_open {

inline constexpr std::uint8_t kNotRun = 0;
inline constexpr std::uint8_t kRunning = 1;
inline constexpr std::uint8_t kFinishedUnchanged = 2;
inline constexpr std::uint8_t kFinishedAfterWork = 3;

extern std::atomic<std::uint8_t> QUIET_OPEN_STATE;

inline void finish_quiet_open_unchanged() { QUIET_OPEN_STATE.store(kFinishedUnchanged); }
inline void finish_quiet_open_after_work() { QUIET_OPEN_STATE.store(kFinishedAfterWork); }
inline bool finished_after_work() { return QUIET_OPEN_STATE.load() == kFinishedAfterWork; }

}  // namespace corvane::local_library::quiet_open
