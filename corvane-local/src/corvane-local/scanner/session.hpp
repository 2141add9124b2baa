#pragma once
// The process-wide values that describe the scan in progress: the cancel request (the one
// channel through which the orchestration, its supervisor and the cancel command stop a walk at
// its next check point), the walk phase, the path the walk is at, its start instant and three
// progress counters. Other threads read them without touching the catalogue.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/poison_mutex.hpp"

namespace corvane::local::scanner {

extern std::atomic<bool> SCAN_CANCEL_REQUESTED;
extern std::atomic<std::uint64_t> WALK_ENTRIES_SEEN;
extern std::atomic<std::uint64_t> WALK_ISO_SKIPPED;
extern std::atomic<std::uint64_t> WALK_AUDIO_FILES;

// Each text value sits behind its own lock, created on first use.
PoisonMutex<std::string>& walk_phase_slot();
PoisonMutex<std::string>& walk_current_path_slot();
PoisonMutex<std::optional<std::chrono::steady_clock::time_point>>& walk_started_at_slot();

struct WalkProgressDetail {
  std::string current_path;
  std::uint64_t entries_seen = 0;
  std::uint64_t iso_skipped = 0;
  std::uint64_t audio_files = 0;
  std::string phase;
  bool operator==(const WalkProgressDetail&) const = default;
};

// Sets the request; returns its previous value.
bool request_scan_cancel();
bool scan_cancel_requested();

// "idle", "walk", "commit", "reconcile" or "done"; "unknown" when its lock is poisoned.
void set_walk_phase(std::string_view phase);
std::string walk_phase();
void set_walk_current_path(std::string_view path);
std::string walk_current_path();
// Marks the start of a walk (left as it was when its lock is poisoned).
void set_walk_started_now();
std::uint64_t walk_elapsed_secs();
WalkProgressDetail walk_progress_detail();

// Starts a clean scan session: clears the request, the progress values and the per-scan caches.
void clear_scan_cancel();
// Clears only what the progress display shows; a pending cancel request stays.
void reset_walk_progress_display();

// The time stamps of the scan_runs row: UTC, "+00:00", the fewest exact fraction digits.
std::string now();

}  // namespace corvane::local::scanner
