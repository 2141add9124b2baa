#include "corvane-local/scanner/timing.hpp"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "common/poison_mutex.hpp"
#include "corvane-local/scanner/session.hpp"

namespace corvane::local::scanner::timing {

std::atomic<std::uint64_t> WALK_NS{0};
std::atomic<std::uint64_t> METADATA_PARSE_NS{0};
std::atomic<std::uint64_t> TAG_READ_FILES{0};
std::atomic<std::uint64_t> DB_WRITE_NS{0};
std::atomic<std::uint64_t> PER_FILE_DB_WRITE_NS{0};
std::atomic<std::uint64_t> PER_FILE_DB_WRITE_FILES{0};
std::atomic<std::uint64_t> ART_EXTRACT_NS{0};
std::atomic<std::uint64_t> ART_EXTRACT_FILES{0};
std::atomic<std::uint64_t> ENRICH_NS{0};
std::atomic<std::uint64_t> MATERIALIZE_NS{0};
std::atomic<std::uint64_t> MATERIALIZE_FILES{0};
std::atomic<std::uint64_t> MUTEX_WAIT_NS{0};
std::atomic<std::uint64_t> QUIESCENCE_NS{0};
std::atomic<std::uint64_t> RETRY_PASS_NS{0};
std::atomic<std::uint64_t> FENCE_ABANDONED_JOBS{0};
std::atomic<std::uint64_t> LAST_PROFILE_LOG_FILES{0};

namespace {

using SteadyInstant = std::chrono::steady_clock::time_point;

double per_file_ms(const std::atomic<std::uint64_t>& nanoseconds,
                   const std::atomic<std::uint64_t>& files) {
  const std::uint64_t count = files.load();
  if (count == 0) return 0;
  return static_cast<double>(nanoseconds.load()) / 1e6 / static_cast<double>(count);
}

std::uint64_t whole_ms(const std::atomic<std::uint64_t>& nanoseconds) {
  return nanoseconds.load() / 1'000'000;
}

}  // namespace

void clear_scan_timings(ScanSession& session) {
  for (auto* counter :
       {&WALK_NS, &METADATA_PARSE_NS, &TAG_READ_FILES, &DB_WRITE_NS, &PER_FILE_DB_WRITE_NS,
        &PER_FILE_DB_WRITE_FILES, &ART_EXTRACT_NS, &ART_EXTRACT_FILES, &ENRICH_NS,
        &MATERIALIZE_NS, &MATERIALIZE_FILES, &MUTEX_WAIT_NS, &QUIESCENCE_NS, &RETRY_PASS_NS,
        &FENCE_ABANDONED_JOBS, &LAST_PROFILE_LOG_FILES}) {
    counter->store(0, std::memory_order_release);
  }
  auto origin = session.profile_origin.lock_checked();
  if (origin) **origin = std::nullopt;
}

void note_profile_origin(ScanSession& session) {
  auto origin = session.profile_origin.lock_checked();
  if (origin && !**origin) **origin = std::chrono::steady_clock::now();
}

ScanPerFileProfile scan_per_file_profile(ScanSession& session) {
  ScanPerFileProfile profile;
  profile.files = TAG_READ_FILES.load();
  std::optional<SteadyInstant> started;
  {
    auto origin = session.profile_origin.lock_checked();
    if (origin) started = **origin;
  }
  if (started) {
    profile.elapsed_secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - *started).count();
  }
  profile.files_per_sec =
      profile.elapsed_secs > 0 ? static_cast<double>(profile.files) / profile.elapsed_secs : 0;
  profile.tag_read_ms_per_file = per_file_ms(METADATA_PARSE_NS, TAG_READ_FILES);
  profile.db_write_ms_per_file = per_file_ms(PER_FILE_DB_WRITE_NS, PER_FILE_DB_WRITE_FILES);
  profile.art_inline_ms_per_file = per_file_ms(ART_EXTRACT_NS, ART_EXTRACT_FILES);
  profile.materialize_ms_per_file = per_file_ms(MATERIALIZE_NS, MATERIALIZE_FILES);
  return profile;
}

std::optional<std::string> take_scan_per_file_profile_log_if_due(ScanSession& session) {
  const std::uint64_t files = TAG_READ_FILES.load();
  if (files == 0) return std::nullopt;
  const std::uint64_t last = LAST_PROFILE_LOG_FILES.load();
  const std::uint64_t next = last > std::numeric_limits<std::uint64_t>::max() - PROFILE_LOG_STEP
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : last + PROFILE_LOG_STEP;
  if (last != 0 && files < next) return std::nullopt;
  LAST_PROFILE_LOG_FILES.store(files);
  const ScanPerFileProfile p = scan_per_file_profile(session);
  return fmt::format(
      "[scan] per-file profile files={} files_per_s={:.2f} tag_read_ms/file={:.1f} "
      "db_write_ms/file={:.1f} art_inline_ms/file={:.1f} materialize_ms/file={:.1f} "
      "target_files_per_s={}",
      p.files, p.files_per_sec, p.tag_read_ms_per_file, p.db_write_ms_per_file,
      p.art_inline_ms_per_file, p.materialize_ms_per_file, TARGET_FILES_PER_SEC);
}

ScanTimingDiagnostic scan_timing_diagnostic() {
  ScanTimingDiagnostic d;
  d.walk_ms = whole_ms(WALK_NS);
  d.metadata_parse_ms = whole_ms(METADATA_PARSE_NS);
  d.db_write_ms = whole_ms(DB_WRITE_NS);
  d.per_file_db_write_ms = whole_ms(PER_FILE_DB_WRITE_NS);
  d.art_extract_ms = whole_ms(ART_EXTRACT_NS);
  d.enrich_ms = whole_ms(ENRICH_NS);
  d.materialize_ms = whole_ms(MATERIALIZE_NS);
  d.mutex_wait_ms = whole_ms(MUTEX_WAIT_NS);
  d.quiescence_ms = whole_ms(QUIESCENCE_NS);
  d.retry_pass_ms = whole_ms(RETRY_PASS_NS);
  d.fence_abandoned_jobs = FENCE_ABANDONED_JOBS.load();
  d.tag_read_files = TAG_READ_FILES.load();
  d.per_file_db_write_files = PER_FILE_DB_WRITE_FILES.load();
  d.art_extract_files = ART_EXTRACT_FILES.load();
  d.materialize_files = MATERIALIZE_FILES.load();
  return d;
}

}  // namespace corvane::local::scanner::timing
