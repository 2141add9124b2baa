#include "corvane-local/artwork/sidecar_sweep.hpp"

#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "corvane-local/artwork/folder_sidecar.hpp"
#include "corvane-local/artwork/job.hpp"
#include "corvane-local/artwork/local_pass.hpp"
#include "corvane-local/artwork/repair.hpp"
#include "common/tracing.hpp"
#include "common/utf8.hpp"
#include "corvane-local/library.hpp"

namespace corvane::local::artwork::sidecar_sweep {
namespace {

namespace stdfs = std::filesystem;
using tracing::Level;

constexpr std::string_view kTarget = "corvane_local::artwork";
constexpr std::size_t kGroup = 32;

bool is_regular_file(const std::string& path) {
  std::error_code error;
  return stdfs::is_regular_file(stdfs::path(path), error);
}

// Albums without local artwork whose sample track's folder holds a cover image; an album
// whose path cannot be looked up is left out.
Result<std::vector<std::int64_t>> albums_missing_local_art_with_sidecar(const LocalLibrary& engine) {
  auto missing = local_pass::albums_missing_local_artwork_scoped(engine, std::nullopt);
  if (!missing) return std::move(missing).error();
  std::vector<std::int64_t> candidates;
  for (const std::int64_t album_id : *missing) {
    auto path = repair::sample_track_path(engine, album_id);
    if (!path || !*path) continue;
    std::error_code error;
    if (!stdfs::exists(stdfs::path(**path), error)) continue;
    if (folder_sidecar::folder_sidecar_exists_for_track(**path)) candidates.push_back(album_id);
  }
  return candidates;
}

}  // namespace

Result<bool> library_meta_is_set(const LocalLibrary& engine) {
  auto value = repair::read_library_meta(engine, kSweepDoneKey);
  if (!value) return std::move(value).error();
  return *value && **value == "1";
}

Status mark_sidecar_sweep_complete(const LocalLibrary& engine) {
  return repair::write_library_meta(engine, kSweepDoneKey, "1");
}

Result<bool> sidecar_sweep_needed(const LocalLibrary& engine) {
  auto done = library_meta_is_set(engine);
  if (!done) return std::move(done).error();
  return !*done;
}

Result<SidecarSweepReport> run_sidecar_folder_art_sweep(const LocalLibrary& engine) {
  SidecarSweepReport report;
  auto done = library_meta_is_set(engine);
  if (!done) return std::move(done).error();
  if (*done) {
    report.already_complete = true;
    return report;
  }
  auto candidates = albums_missing_local_art_with_sidecar(engine);
  if (!candidates) return std::move(candidates).error();
  if (candidates->empty()) {
    if (auto marked = mark_sidecar_sweep_complete(engine); !marked) return std::move(marked).error();
    report.already_complete = true;
    return report;
  }

  report.candidates = saturating_count(candidates->size());
  tracing::emit(Level::Info, kTarget, "[artwork] sidecar upgrade sweep starting",
                {{"candidates", report.candidates}});
  const auto started = std::chrono::steady_clock::now();
  for (std::size_t first = 0; first < candidates->size(); first += kGroup) {
    const std::size_t end = std::min(candidates->size(), first + kGroup);
    for (std::size_t i = first; i < end; ++i) {
      const std::int64_t album_id = (*candidates)[i];
      auto local = album_has_local_artwork(engine, album_id);
      if (!local) return std::move(local).error();
      if (*local) continue;
      auto path = repair::sample_track_path(engine, album_id);
      if (!path) return std::move(path).error();
      if (!*path || !is_regular_file(**path)) {
        ++report.skipped_missing_path;
        continue;
      }
      if (!folder_sidecar::folder_sidecar_exists_for_track(**path)) {
        ++report.skipped_no_sidecar;
        continue;
      }
      const std::string job_path = utf8::is_valid_utf8(**path) ? **path : std::string();
      if (auto job = extract_artwork_for_job(engine, std::nullopt, job_path); !job) {
        return std::move(job).error();
      }
      local = album_has_local_artwork(engine, album_id);
      if (!local) return std::move(local).error();
      if (*local) ++report.extracted;
    }
    std::this_thread::yield();
  }
  if (auto marked = mark_sidecar_sweep_complete(engine); !marked) return std::move(marked).error();
  report.duration_ms = elapsed_millis_since(started);
  tracing::emit(Level::Info, kTarget, "[artwork] sidecar upgrade sweep complete",
                {{"candidates", report.candidates},
                 {"extracted", report.extracted},
                 {"skipped_no_sidecar", report.skipped_no_sidecar},
                 {"skipped_missing_path", report.skipped_missing_path},
                 {"duration_ms", report.duration_ms}});
  return report;
}

}  // namespace corvane::local::artwork::sidecar_sweep
