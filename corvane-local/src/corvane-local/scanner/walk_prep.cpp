#include "corvane-local/scanner/walk_prep.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <limits>
#include <string>
#include <system_error>

#include "common/ascii.hpp"
#include "corvane-local/artwork/embedded.hpp"
#include "corvane-local/artwork/folder_sidecar.hpp"
#include "corvane-local/clock_text.hpp"
#include "common/tracing.hpp"
#include "corvane-local/error.hpp"
#include "corvane-local/io.hpp"
#include "corvane-local/library.hpp"
#include "corvane-local/paths.hpp"
#include "corvane-local/scan_skips/scan_skips.hpp"
#include "corvane-local/scan_skips/scan_skips_walk.hpp"
#include "corvane-local/scanner/batch_commit.hpp"
#include "corvane-local/scanner/format.hpp"
#include "corvane-local/scanner/fs_walk.hpp"
#include "corvane-local/scanner/session.hpp"
#include "corvane-local/scanner/walk_art_probe.hpp"
#include "corvane-local/scanner/walk_art_workers.hpp"
#include "corvane-local/scanner/walk_batch_writer.hpp"
#include "corvane-local/scanner/walk_ignore.hpp"
#include "corvane-local/scanner/walk_ingest.hpp"
#include "corvane-local/scanner/timing.hpp"

namespace corvane::local::scanner {
namespace {

constexpr std::string_view kWalkPrepTarget = "corvane_local::scanner";

std::int64_t clamp_size(std::uint64_t size) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(size, max));
}

std::string time_text(const timespec& at) {
  const auto since_epoch = std::chrono::seconds(at.tv_sec) + std::chrono::nanoseconds(at.tv_nsec);
  return catalogue_time_text(time::SystemTime(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch)));
}

// The canonical path when it can be formed; the path as given when it cannot but the path can
// still be examined (the storage text of either is resolve_scan_absolute_path's answer).
Result<std::filesystem::path> resolve_path_for_access(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path canonical = std::filesystem::canonical(path, error);
  if (!error) return canonical;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return errors::io(path, error.message());
  return path;
}

// Components of `path` after the leading run equal to `root`; the whole path otherwise.
std::filesystem::path relative_below(const std::filesystem::path& path,
                                     const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return path;
  }
  std::filesystem::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  return rest;
}

// The walk's own list, so that the ignore rules left to ask after this one are the rest of
// is_walk_ignored_path.
bool is_supported_audio_extension(std::string_view lowered) {
  return std::find(WALK_AUDIO_EXTENSIONS.begin(), WALK_AUDIO_EXTENSIONS.end(), lowered) !=
         WALK_AUDIO_EXTENSIONS.end();
}

}  // namespace

namespace walk_prep_io {

Result<std::optional<artwork::ArtworkCandidate>> DefaultWalkPrepIo::probe_embedded_art(
    const std::filesystem::path& path, std::chrono::nanoseconds limit) {
  return io::run_with_timeout<std::optional<artwork::ArtworkCandidate>>(
      limit, [path, warnings = warnings_] { return artwork::embedded_artwork(path, *warnings); });
}

Result<std::optional<artwork::ArtworkCandidate>> DefaultWalkPrepIo::probe_sidecar_art(
    const std::filesystem::path& path, const std::vector<std::filesystem::path>& library_roots,
    std::chrono::nanoseconds limit) {
  return io::run_with_timeout<std::optional<artwork::ArtworkCandidate>>(
      limit, [path, library_roots, warnings = warnings_] {
        return artwork::folder_sidecar::probe_folder_sidecar_art(path, library_roots, *warnings);
      });
}

namespace {

// A cover probe's two reads as the worker finishes them. Guarded by `mutex`.
struct CoverProbeSlot {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<std::optional<artwork::ArtworkCandidate>> embedded;
  std::optional<std::optional<artwork::ArtworkCandidate>> sidecar;
  bool waiter_gone = false;  // the embedded read overran: the sidecar is read elsewhere
  bool closed = false;       // the worker ended before it answered
};

}  // namespace

std::optional<artwork::ArtworkCandidate> DefaultWalkPrepIo::probe_cover_art(
    const std::filesystem::path& path, const std::vector<std::filesystem::path>& library_roots,
    std::chrono::nanoseconds limit) {
  const auto sidecar_alone = [&]() -> std::optional<artwork::ArtworkCandidate> {
    auto sidecar = probe_sidecar_art(path, library_roots, limit);
    if (sidecar && *sidecar) return std::move(**sidecar);
    return std::nullopt;
  };
  // Where bounded calls run inline there is no worker to share.
  if (io::EnclosingLimit::active()) {
    if (auto embedded = probe_embedded_art(path, limit); embedded && *embedded) return std::move(**embedded);
    return sidecar_alone();
  }
  auto slot = std::make_shared<CoverProbeSlot>();
  const bool started = io::detail::spawn_detached([slot, path, library_roots, warnings = warnings_] {
    try {
      auto embedded = found_or_none([&] { return artwork::embedded_artwork(path, *warnings); });
      const bool found = embedded.has_value();
      {
        std::lock_guard lock(slot->mutex);
        slot->embedded.emplace(std::move(embedded));
        if (found || slot->waiter_gone) {
          slot->ready.notify_all();
          return;
        }
      }
      slot->ready.notify_all();
      auto sidecar = found_or_none(
          [&] { return artwork::folder_sidecar::probe_folder_sidecar_art(path, library_roots, *warnings); });
      std::lock_guard lock(slot->mutex);
      slot->sidecar.emplace(std::move(sidecar));
    } catch (...) {
      std::lock_guard lock(slot->mutex);
      slot->closed = true;
    }
    slot->ready.notify_all();
  });
  if (!started) return sidecar_alone();
  std::unique_lock lock(slot->mutex);
  if (!slot->ready.wait_for(lock, limit, [&] { return slot->embedded.has_value() || slot->closed; }) ||
      !slot->embedded) {
    slot->waiter_gone = true;
    lock.unlock();
    return sidecar_alone();
  }
  if (*slot->embedded) return std::move(*slot->embedded);
  if (!slot->ready.wait_for(lock, limit, [&] { return slot->sidecar.has_value() || slot->closed; }) ||
      !slot->sidecar) {
    return std::nullopt;
  }
  return std::move(*slot->sidecar);
}

}  // namespace walk_prep_io

Result<FilePrep> prepare_scan_file(const LocalLibrary& library,
                                   const std::filesystem::path& folder_root,
                                   const std::filesystem::path& path,
                                   std::optional<KnownStatus> known, WalkArtWorkers* art_workers,
                                   bool defer_art_decision) {
  FilePrep prep;
  // The walk's listing names what lies beside the file where the walk resolved the file itself.
  std::shared_ptr<const std::vector<std::string>> folder_names;
  if (known && !known->resolved.empty()) {
    folder_names = std::move(known->folder_names);
    prep.resolved_path = std::move(known->resolved);
  } else {
    auto resolved = resolve_path_for_access(path);
    if (!resolved) return std::move(resolved).error();
    prep.resolved_path = std::move(*resolved);
  }
  prep.absolute_path = paths::storage_path_string(prep.resolved_path);
  if (known) {
    prep.modified_at = std::move(known->modified_at);
    prep.size_bytes = clamp_size(known->size_bytes);
  } else {
    struct stat info {};
    if (::stat(prep.resolved_path.c_str(), &info) != 0) {
      return errors::io(prep.resolved_path, std::error_code(errno, std::system_category()).message());
    }
    prep.size_bytes = clamp_size(static_cast<std::uint64_t>(info.st_size));
    prep.modified_at = time_text(info.st_mtim);
  }
  prep.relative_path = paths::storage_path_string(relative_below(prep.resolved_path, folder_root));
  const std::filesystem::path name = prep.resolved_path.filename();
  if (name.empty()) return errors::invalid_path(prep.resolved_path);
  prep.file_name = paths::storage_path_string(name);
  prep.extension = format::normalized_extension(prep.resolved_path).value_or("");

  bool wants_probe = false;
  if (art_workers != nullptr && defer_art_decision) {
    const auto decision = walk_art_probe::decide_walk_art_or_defer(library.scan_session(), prep.resolved_path);
    prep.walk_art_undecided = decision == walk_art_probe::WalkArtDecision::Undecided;
    wants_probe = decision == walk_art_probe::WalkArtDecision::Probe;
  } else {
    auto should_probe = walk_art_probe::should_probe_walk_art(
        library, prep.resolved_path, walk_art_probe::WalkedStatus{prep.size_bytes, prep.modified_at});
    if (!should_probe) return std::move(should_probe).error();
    wants_probe = *should_probe;
  }
  if (wants_probe) {
    walk_art_probe::forget_no_local_picture(library.scan_session(), prep.absolute_path);
    walk_art_probe::note_walk_art_probe_attempt(library.scan_session(), prep.resolved_path, true);
    if (art_workers != nullptr) {
      prep.pending_artwork = art_workers->queue(prep.resolved_path, std::move(folder_names));
    } else {
      prep.artwork = probe_walk_art_now(library, prep.resolved_path);
    }
  }
  return prep;
}

Result<FilePrep> prepare_scan_file_timed(const LocalLibrary& library,
                                         const std::filesystem::path& folder_root,
                                         const std::filesystem::path& path,
                                         const std::optional<KnownStatus>& known) {
  return io::run_with_timeout<FilePrep>(
      kPrepareFileTimeout, [library, folder_root, path, known]() -> Result<FilePrep> {
        auto prepared = prepare_scan_file(library, folder_root, path, known);
        if (!prepared) return Error(prepared.error().message);
        return prepared;
      });
}

Status process_walk_audio_file(const LocalLibrary& library, const std::filesystem::path& folder_root,
                               const std::filesystem::path& path,
                               std::optional<KnownStatus> known, std::int64_t folder_id,
                               std::int64_t scan_run_id, WalkCounters& counters, SeenKeys& seen_keys,
                               PendingBatch& pending, walk_batch::WalkBatchRuntime& runtime,
                               WalkArtWorkers* art_workers, WalkBatchWriter* writer, WalkIngest* ingest) {
  const std::string shown = paths::storage_path_string(path);
  const std::optional<std::string> extension = format::extension_text(path);
  const std::string lowered = extension ? ascii::lower(*extension) : std::string();
  if (extension) {
    if (lowered == "iso" || lowered == "img" || lowered == "bin") {
      if (library.scan_session().walk_iso_skipped.fetch_add(1) == 0) {
        tracing::emit(tracing::Level::Warn, kWalkPrepTarget,
                      "DSD ISO not yet supported — skipping .iso/.img disc images during discovery",
                      {{"path", shown}});
      }
      return {};
    }
  }
  if (is_double_extension_artifact(path)) {
    tracing::emit(tracing::Level::Debug, kWalkPrepTarget,
                  "skip: double-extension or format-encoded filename (conversion artefact)",
                  {{"file", shown}});
    return {};
  }
  if (!extension) return {};
  if (!is_supported_audio_extension(lowered)) {
    tracing::emit(tracing::Level::Debug, kWalkPrepTarget, "skip: unsupported audio extension",
                  {{"file", shown}, {"extension", lowered}});
    return {};
  }
  // The extension and artefact rules were asked above.
  if (is_walk_ignored_audio_path(path, shown)) {
    tracing::emit(tracing::Level::Debug, kWalkPrepTarget, "walk: ignored path (housekeeping/non-audio/system)",
                  {{"file", shown}});
    return {};
  }
  std::optional<std::uint64_t> size;
  if (known) {
    size = known->size_bytes;
  } else if (auto probed = fs_walk::file_len_bounded(path, kSizeProbeTimeout); probed) {
    size = *probed;
  }
  if (size && *size == 0) {
    tracing::emit(tracing::Level::Debug, kWalkPrepTarget, "walk: skip zero-byte file", {{"file", shown}});
    return {};
  }

  ++counters.files_found;
  library.scan_session().walk_audio_files.store(static_cast<std::uint64_t>(std::max<std::int64_t>(counters.files_found, 0)));
  set_walk_current_path(library.scan_session(), shown);
  // Per-file debug events build their fields only when someone listens.
  if (tracing::enabled(tracing::Level::Debug)) {
    tracing::emit(tracing::Level::Debug, kWalkPrepTarget, "walk: indexing audio file",
                  {{"file", shown}, {"n", counters.files_found}});
  }

  Result<FilePrep> prepared = Error("");
  try {
    // A file whose status and canonical path the walk already read under its time limit needs
    // no more blocking calls than the artwork probes, which carry limits of their own. Only
    // this road hands the probe to the walk's own threads: a preparation under a time limit
    // may outlive the walk.
    if (known && !known->resolved.empty()) {
      prepared = prepare_scan_file(library, folder_root, path, std::move(known), art_workers,
                                   runtime.folder_had_rows);
      if (!prepared) prepared = Error(prepared.error().message);
    } else {
      prepared = prepare_scan_file_timed(library, folder_root, path, known);
    }
  } catch (...) {
    prepared = Error("prepare_scan_file panicked for " + shown);
  }
  if (!prepared) {
    const std::string& text = prepared.error().message;
    ++counters.files_failed;
    (void)scan_skips::record_scan_skip(library, scan_run_id, shown, "walk_prepare", text,
                                       scan_skips::category_for_io_error(text));
    tracing::emit(tracing::Level::Warn, kWalkPrepTarget, "failed to prepare scan file — skipped",
                  {{"path", shown}, {"error", text}});
    return {};
  }
  pending.push_back(std::move(*prepared));
  if (ingest != nullptr) {
    ingest->start_reading(pending.back());
    return {};
  }
  const std::size_t limit = runtime.effective_limit();
  if (pending.size() < limit) return {};
  tracing::emit(tracing::Level::Info, kWalkPrepTarget, "walk: committing full batch",
                {{"batch_count", pending.size()}, {"batch_limit", limit}, {"label", "scan walk batch"}});
  // The probes of a batch leave for their threads before the batch does.
  if (art_workers != nullptr) art_workers->wake();
  if (writer != nullptr) return writer->hand_over(pending, runtime, "scan walk batch");
  return commit_walk_file_batch(library, folder_id, scan_run_id, pending, seen_keys, counters,
                                "scan walk batch", runtime, art_workers);
}

void record_dir_timeout_skip(const LocalLibrary& library, std::int64_t scan_run_id,
                             const std::filesystem::path& dir, std::string_view walk_detail,
                             WalkCounters& counters,
                             std::vector<std::filesystem::path>& timed_out_dirs) {
  const std::string dir_text = paths::storage_path_string(dir);
  const std::string detail =
      "read_dir timed out — subtree not indexed (" + std::string(walk_detail) + ")";
  // The ledger is advisory here: the retry pass walks the directory again either way.
  (void)scan_skips::record_scan_skip(library, scan_run_id, dir_text, "dir_timeout", detail,
                                     scan_skips::ScanSkipCategory::Timeout);
  ++counters.dirs_skipped;
  if (std::find(timed_out_dirs.begin(), timed_out_dirs.end(), dir) == timed_out_dirs.end()) {
    timed_out_dirs.push_back(dir);
  }
  tracing::emit(tracing::Level::Warn, kWalkPrepTarget,
                "walk: dir read timed out — subtree deferred to retry pass",
                {{"dir", dir_text}, {"detail", walk_detail}});
}

}  // namespace corvane::local::scanner
