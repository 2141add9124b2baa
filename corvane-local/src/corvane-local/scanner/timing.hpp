#pragma once
// Process-wide scan timing counters: where a scan's time went, phase by phase, and the audio
// files behind each, for the scan command's report and the drain's periodic per-file profile.
// Writers add from any thread; readers load without locking, so a snapshot is not consistent
// across counters.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace corvane::local::scanner {
struct ScanSession;
}

namespace corvane::local::scanner::timing {

// Durations in nanoseconds, counts in files or jobs.
extern std::atomic<std::uint64_t> WALK_NS;
extern std::atomic<std::uint64_t> METADATA_PARSE_NS;
extern std::atomic<std::uint64_t> TAG_READ_FILES;
extern std::atomic<std::uint64_t> DB_WRITE_NS;
extern std::atomic<std::uint64_t> PER_FILE_DB_WRITE_NS;
extern std::atomic<std::uint64_t> PER_FILE_DB_WRITE_FILES;
extern std::atomic<std::uint64_t> ART_EXTRACT_NS;
extern std::atomic<std::uint64_t> ART_EXTRACT_FILES;
extern std::atomic<std::uint64_t> ENRICH_NS;
extern std::atomic<std::uint64_t> MATERIALIZE_NS;
extern std::atomic<std::uint64_t> MATERIALIZE_FILES;
extern std::atomic<std::uint64_t> MUTEX_WAIT_NS;
extern std::atomic<std::uint64_t> QUIESCENCE_NS;
extern std::atomic<std::uint64_t> RETRY_PASS_NS;
extern std::atomic<std::uint64_t> FENCE_ABANDONED_JOBS;

// The value of TAG_READ_FILES when the last profile line was produced (0: none yet). Only the
// progress loop's thread touches it.
extern std::atomic<std::uint64_t> LAST_PROFILE_LOG_FILES;

inline constexpr std::uint64_t PROFILE_LOG_STEP = 25;
inline constexpr std::uint64_t TARGET_FILES_PER_SEC = 50;

struct ScanPerFileProfile {
  std::uint64_t files = 0;
  double elapsed_secs = 0;
  double files_per_sec = 0;
  double tag_read_ms_per_file = 0;
  double db_write_ms_per_file = 0;
  double art_inline_ms_per_file = 0;
  double materialize_ms_per_file = 0;
};

// Durations as whole milliseconds.
struct ScanTimingDiagnostic {
  std::uint64_t walk_ms = 0;
  std::uint64_t metadata_parse_ms = 0;
  std::uint64_t db_write_ms = 0;
  std::uint64_t per_file_db_write_ms = 0;
  std::uint64_t art_extract_ms = 0;
  std::uint64_t enrich_ms = 0;
  std::uint64_t materialize_ms = 0;
  std::uint64_t mutex_wait_ms = 0;
  std::uint64_t quiescence_ms = 0;
  std::uint64_t retry_pass_ms = 0;
  std::uint64_t fence_abandoned_jobs = 0;
  std::uint64_t tag_read_files = 0;
  std::uint64_t per_file_db_write_files = 0;
  std::uint64_t art_extract_files = 0;
  std::uint64_t materialize_files = 0;
  bool operator==(const ScanTimingDiagnostic&) const = default;
};

// Zeroes every counter and the last profile mark, and unsets the session's profile origin.
void clear_scan_timings(ScanSession& session);
// Sets the profile origin to now unless it is set; writers of per-file counters call it first.
void note_profile_origin(ScanSession& session);
ScanPerFileProfile scan_per_file_profile(ScanSession& session);
// The per-file profile line with the first file read and then every 25 more files.
std::optional<std::string> take_scan_per_file_profile_log_if_due(ScanSession& session);
ScanTimingDiagnostic scan_timing_diagnostic();

}  // namespace corvane::local::scanner::timing
