#pragma once
// The scan's timing counters: where a scan's time went, phase by phase, and the audio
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

// Durations in nanoseconds, counts in files or jobs. The scan session holds one.
struct ScanTimings {
  std::atomic<std::uint64_t> walk_ns{0};
  std::atomic<std::uint64_t> metadata_parse_ns{0};
  std::atomic<std::uint64_t> tag_read_files{0};
  std::atomic<std::uint64_t> db_write_ns{0};
  std::atomic<std::uint64_t> per_file_db_write_ns{0};
  std::atomic<std::uint64_t> per_file_db_write_files{0};
  std::atomic<std::uint64_t> art_extract_ns{0};
  std::atomic<std::uint64_t> art_extract_files{0};
  std::atomic<std::uint64_t> enrich_ns{0};
  std::atomic<std::uint64_t> materialize_ns{0};
  std::atomic<std::uint64_t> materialize_files{0};
  std::atomic<std::uint64_t> mutex_wait_ns{0};
  std::atomic<std::uint64_t> quiescence_ns{0};
  std::atomic<std::uint64_t> retry_pass_ns{0};
  std::atomic<std::uint64_t> fence_abandoned_jobs{0};
  // The value of tag_read_files when the last profile line was produced (0: none yet). Only
  // the progress loop's thread touches it.
  std::atomic<std::uint64_t> last_profile_log_files{0};
};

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
ScanTimingDiagnostic scan_timing_diagnostic(const ScanSession& session);

}  // namespace corvane::local::scanner::timing
