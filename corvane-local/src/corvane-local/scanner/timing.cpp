#include "corvane-local/scanner/timing.hpp"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "common/poison_mutex.hpp"
#include "corvane-local/scanner/session.hpp"

namespace corvane::local::scanner::timing {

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
  ScanTimings& t = session.timings;
  for (auto* counter :
       {&t.walk_ns, &t.metadata_parse_ns, &t.tag_read_files, &t.db_write_ns, &t.per_file_db_write_ns,
        &t.per_file_db_write_files, &t.art_extract_ns, &t.art_extract_files, &t.enrich_ns,
        &t.materialize_ns, &t.materialize_files, &t.mutex_wait_ns, &t.quiescence_ns, &t.retry_pass_ns,
        &t.fence_abandoned_jobs, &t.last_profile_log_files}) {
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
  const ScanTimings& t = session.timings;
  ScanPerFileProfile profile;
  profile.files = t.tag_read_files.load();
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
  profile.tag_read_ms_per_file = per_file_ms(t.metadata_parse_ns, t.tag_read_files);
  profile.db_write_ms_per_file = per_file_ms(t.per_file_db_write_ns, t.per_file_db_write_files);
  profile.art_inline_ms_per_file = per_file_ms(t.art_extract_ns, t.art_extract_files);
  profile.materialize_ms_per_file = per_file_ms(t.materialize_ns, t.materialize_files);
  return profile;
}

std::optional<std::string> take_scan_per_file_profile_log_if_due(ScanSession& session) {
  ScanTimings& t = session.timings;
  const std::uint64_t files = t.tag_read_files.load();
  if (files == 0) return std::nullopt;
  const std::uint64_t last = t.last_profile_log_files.load();
  const std::uint64_t next = last > std::numeric_limits<std::uint64_t>::max() - PROFILE_LOG_STEP
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : last + PROFILE_LOG_STEP;
  if (last != 0 && files < next) return std::nullopt;
  t.last_profile_log_files.store(files);
  const ScanPerFileProfile p = scan_per_file_profile(session);
  return fmt::format(
      "[scan] per-file profile files={} files_per_s={:.2f} tag_read_ms/file={:.1f} "
      "db_write_ms/file={:.1f} art_inline_ms/file={:.1f} materialize_ms/file={:.1f} "
      "target_files_per_s={}",
      p.files, p.files_per_sec, p.tag_read_ms_per_file, p.db_write_ms_per_file,
      p.art_inline_ms_per_file, p.materialize_ms_per_file, TARGET_FILES_PER_SEC);
}

ScanTimingDiagnostic scan_timing_diagnostic(const ScanSession& session) {
  const ScanTimings& t = session.timings;
  ScanTimingDiagnostic d;
  d.walk_ms = whole_ms(t.walk_ns);
  d.metadata_parse_ms = whole_ms(t.metadata_parse_ns);
  d.db_write_ms = whole_ms(t.db_write_ns);
  d.per_file_db_write_ms = whole_ms(t.per_file_db_write_ns);
  d.art_extract_ms = whole_ms(t.art_extract_ns);
  d.enrich_ms = whole_ms(t.enrich_ns);
  d.materialize_ms = whole_ms(t.materialize_ns);
  d.mutex_wait_ms = whole_ms(t.mutex_wait_ns);
  d.quiescence_ms = whole_ms(t.quiescence_ns);
  d.retry_pass_ms = whole_ms(t.retry_pass_ns);
  d.fence_abandoned_jobs = t.fence_abandoned_jobs.load();
  d.tag_read_files = t.tag_read_files.load();
  d.per_file_db_write_files = t.per_file_db_write_files.load();
  d.art_extract_files = t.art_extract_files.load();
  d.materialize_files = t.materialize_files.load();
  return d;
}

}  // namespace corvane::local::scanner::timing
