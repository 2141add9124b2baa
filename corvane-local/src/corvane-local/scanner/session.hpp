#pragma once
// The values that describe the scan in progress: the cancel request (the one channel through
// which the orchestration, its supervisor and the cancel command stop a walk at its next check
// point), the walk phase, the path the walk is at, its start instant, three progress counters,
// the phase timings and the moved-file relink's tallies; beside them, what the scan work on the
// catalogue defers to: a catalogue reset's priority and the user's interactive window. Other
// threads read them without touching the catalogue.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "common/poison_mutex.hpp"
#include "corvane-local/interactive.hpp"
#include "corvane-local/io.hpp"
#include "corvane-local/scanner/art_harvest.hpp"
#include "corvane-local/scanner/path_key_set.hpp"
#include "corvane-local/scanner/timing.hpp"
#include "corvane-local/scanner/warn_session.hpp"

namespace corvane::local::scanner {

// What one program's scans on one catalogue record as they go, and what they defer to. The
// program that drives the scans builds one and hands it to each engine it opens, so the record
// outlives a reopened engine and a reset can take priority before any engine is open; an engine
// opened without one builds its own. Each value sits behind its own lock.
struct ScanSession {
  // Set by whoever stops the scan (see request_scan_cancel); the walk, the commits and the
  // passes after the walk read it at their check points.
  std::atomic<bool> cancel_requested{false};
  std::atomic<std::uint64_t> walk_entries_seen{0};
  std::atomic<std::uint64_t> walk_iso_skipped{0};
  std::atomic<std::uint64_t> walk_audio_files{0};
  // Where the scan's time went (see timing).
  timing::ScanTimings timings;
  // The moved-file relink's tallies for this scan: files relinked, and the files and bytes
  // digested against the scan's budget (see content_relink).
  std::atomic<std::uint64_t> relinked{0};
  std::atomic<std::uint64_t> hash_files{0};
  std::atomic<std::uint64_t> hash_bytes{0};
  // The write connection's longest hold, and the holds longer than a minute (see io and
  // walk_batch); the drains found stuck (see loop_detect).
  std::atomic<std::uint64_t> write_guard_held_ms_max{0};
  std::atomic<std::uint32_t> slow_guard_events{0};
  std::atomic<std::uint64_t> scan_loops_detected{0};
  // Set while a materialization sweep runs; the batches materialised (see tags::materialize).
  std::atomic<bool> finalize_sweep_active{false};
  std::atomic<std::uint64_t> finalize_batches{0};
  PoisonMutex<std::string> walk_phase{std::string("idle")};
  PoisonMutex<std::string> walk_current_path;
  PoisonMutex<std::optional<std::chrono::steady_clock::time_point>> walk_started_at;
  // Where the per-file profile's clock started (see timing::note_profile_origin).
  PoisonMutex<std::optional<std::chrono::steady_clock::time_point>> profile_origin;
  // The album folders whose walk-time cover probe is settled in this scan, by path text (one
  // digest per folder: a large library has thousands).
  PoisonMutex<PathKeySet> probed_album_dirs;
  // The files, by stored path, whose walk-time cover probe in this scan read both the file's tags
  // and its folder without an error and found no picture: an artwork job for one of them would
  // read the same and find nothing.
  PoisonMutex<PathKeySet> files_without_local_picture;
  // The albums whose one artwork look of this scan was such a probe: materialisation met one of
  // those files first in the album and queued no job for it, as one open job per album would
  // have kept the album's later files from queueing theirs.
  PoisonMutex<std::unordered_set<std::int64_t>> albums_looked_at_by_walk;
  // Which album folders have a sidecar cover, as far as this scan has looked (see art_harvest).
  art_harvest::FolderSidecars folder_sidecars;
  // Folder id -> the scan run of the scan now running for it (see scan_skips).
  PoisonMutex<std::map<std::int64_t, std::int64_t>> active_scan_runs;
  // Who holds the catalogue's write connection (the engine's or a catalogue writer of the
  // program) and when the last batch of staged rows was finalised: what the scan supervisor
  // and the background writers judge write pressure by (see io).
  io::HolderSlot write_mutex_holder;
  io::FinalizeSlot last_finalize_batch;
  // Raised while a catalogue reset or edit goes first: the scan work parks at its batch
  // boundaries and the write connection is taken by polling (see io). The program raises it
  // before it stops a scan or opens an engine for the reset, so it lives here, not in an engine.
  std::atomic<bool> catalog_reset_priority{false};
  // The user's interactive window on the catalogue and reads of it in flight, which the
  // background work yields to (see interactive).
  interactive::InteractiveMode interactive;
  // The tag and artwork readers' warnings, counted by class (see warn_session).
  warn_session::WarnSession tag_warnings;
};

// The session's tag warnings, owned with the session: for a read on a thread of its own that
// may end after its caller (and the engine) has gone.
std::shared_ptr<warn_session::WarnSession> shared_tag_warnings(std::shared_ptr<ScanSession> session);

// The session's cancel request, owned with the session: for the walk's lister thread, which
// may end after the walk (and the engine) has gone.
std::shared_ptr<const std::atomic<bool>> shared_cancel_flag(std::shared_ptr<ScanSession> session);

struct WalkProgressDetail {
  std::string current_path;
  std::uint64_t entries_seen = 0;
  std::uint64_t iso_skipped = 0;
  std::uint64_t audio_files = 0;
  std::string phase;
  bool operator==(const WalkProgressDetail&) const = default;
};

// Sets the request; returns its previous value.
bool request_scan_cancel(ScanSession& session);
bool scan_cancel_requested(const ScanSession& session);

// "idle", "walk", "commit", "reconcile" or "done"; "unknown" when its lock is poisoned.
void set_walk_phase(ScanSession& session, std::string_view phase);
std::string walk_phase(ScanSession& session);
void set_walk_current_path(ScanSession& session, std::string_view path);
std::string walk_current_path(ScanSession& session);
// Marks the start of a walk (left as it was when its lock is poisoned).
void set_walk_started_now(ScanSession& session);
std::uint64_t walk_elapsed_secs(ScanSession& session);
WalkProgressDetail walk_progress_detail(ScanSession& session);

// Starts a clean scan session: clears the request, the progress values and the per-scan caches.
void clear_scan_cancel(ScanSession& session);
// Clears only what the progress display shows; a pending cancel request stays.
void reset_walk_progress_display(ScanSession& session);

// The time stamps of the scan_runs row: UTC, "+00:00", the fewest exact fraction digits.
std::string now();

}  // namespace corvane::local::scanner
