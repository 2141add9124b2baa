#pragma once
// What the scan run does with the walk's items before they reach the catalogue: which files
// belong in it, their preparation off the write lock (paths, status, at most one cover found at
// walk time), batching, and the directories whose listing timed out.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane-local/artwork/candidate.hpp"
#include "common/result.hpp"
#include "corvane-local/scanner/file_prep.hpp"
#include "corvane-local/scanner/path_key_set.hpp"
#include "corvane-local/scanner/walk_batch.hpp"
#include "corvane-local/scanner/walk_counters.hpp"

namespace corvane::local {
class LocalLibrary;
}

namespace corvane::local::scanner {

class WalkArtWorkers;
class WalkBatchWriter;
class WalkIngest;
namespace warn_session {
struct WarnSession;
}

inline constexpr std::chrono::seconds kPrepareFileTimeout{120};
inline constexpr std::chrono::seconds kSizeProbeTimeout{60};

// What the walk already knows of a file: its modification text (empty when the system gave
// none) and its size.
struct KnownStatus {
  std::string modified_at;
  std::uint64_t size_bytes = 0;
  // The canonical path when the walk could tell it (empty: resolved by the preparation).
  std::filesystem::path resolved{};
  // Every name in the file's folder as the walk listed it, for the cover probe's sidecar look.
  std::shared_ptr<const std::vector<std::string>> folder_names{};
};

using SeenKeys = PathKeySet;
using PendingBatch = std::deque<FilePrep>;

namespace walk_prep_io {

// The blocking reads of preparation; errors are texts.
class WalkPrepIo {
 public:
  virtual ~WalkPrepIo() = default;
  virtual Result<std::optional<artwork::ArtworkCandidate>> probe_embedded_art(
      const std::filesystem::path& path, std::chrono::nanoseconds limit) = 0;
  // `library_roots`: the library's folders, which the sidecar must resolve into.
  virtual Result<std::optional<artwork::ArtworkCandidate>> probe_sidecar_art(
      const std::filesystem::path& path, const std::vector<std::filesystem::path>& library_roots,
      std::chrono::nanoseconds limit) = 0;
};

// What a cover read found; a failed read, or one that threw, found nothing.
template <typename Read>
std::optional<artwork::ArtworkCandidate> found_or_none(Read read) {
  try {
    auto found = read();
    if (found.ok() && *found) return std::move(**found);
  } catch (...) {
  }
  return std::nullopt;
}

// Each read on a worker thread of its own under the given limit; their warnings go to
// `warnings`, which a read kept past its limit keeps.
class DefaultWalkPrepIo final : public WalkPrepIo {
 public:
  explicit DefaultWalkPrepIo(std::shared_ptr<warn_session::WarnSession> warnings)
      : warnings_(std::move(warnings)) {}
  Result<std::optional<artwork::ArtworkCandidate>> probe_embedded_art(
      const std::filesystem::path& path, std::chrono::nanoseconds limit) override;
  Result<std::optional<artwork::ArtworkCandidate>> probe_sidecar_art(
      const std::filesystem::path& path, const std::vector<std::filesystem::path>& library_roots,
      std::chrono::nanoseconds limit) override;
  // The embedded cover, else the folder's sidecar, as the two probes above one after the other
  // would find it: both read on one worker thread (the sidecar only when the embedded read found
  // none), each waited for at most `limit`. An embedded read that overruns is left behind and
  // the sidecar is read on a worker of its own, as after probe_embedded_art's time-out.
  std::optional<artwork::ArtworkCandidate> probe_cover_art(const std::filesystem::path& path,
                                                           const std::vector<std::filesystem::path>& library_roots,
                                                           std::chrono::nanoseconds limit);

 private:
  std::shared_ptr<warn_session::WarnSession> warnings_;
};

}  // namespace walk_prep_io

// One walked file: skipped, or prepared and appended to the batch (which is committed once
// full). With `art_workers` its cover probe runs on those threads while the walk goes on; with
// `writer` a full batch is handed to it and committed there. With `ingest` the file's tag read
// starts beside the walk, and the batch is left to the walk to hand over where a directory ends.
// The only error is the batch commit's (with a writer, that of an earlier batch); a file that
// cannot be prepared becomes a "walk_prepare" skip.
Status process_walk_audio_file(const LocalLibrary& library, const std::filesystem::path& folder_root,
                               const std::filesystem::path& path,
                               std::optional<KnownStatus> known, std::int64_t folder_id,
                               std::int64_t scan_run_id, WalkCounters& counters, SeenKeys& seen_keys,
                               PendingBatch& pending, walk_batch::WalkBatchRuntime& runtime,
                               WalkArtWorkers* art_workers = nullptr,
                               WalkBatchWriter* writer = nullptr, WalkIngest* ingest = nullptr);

// With `art_workers` and `defer_art_decision` (a folder that had rows when the walk began), the
// cover decision of an album folder's first file is left to the batch commit.
Result<FilePrep> prepare_scan_file(const LocalLibrary& library,
                                   const std::filesystem::path& folder_root,
                                   const std::filesystem::path& path,
                                   std::optional<KnownStatus> known,
                                   WalkArtWorkers* art_workers = nullptr,
                                   bool defer_art_decision = false);
// The same on a worker thread under the two-minute limit; errors are texts.
Result<FilePrep> prepare_scan_file_timed(const LocalLibrary& library,
                                         const std::filesystem::path& folder_root,
                                         const std::filesystem::path& path,
                                         const std::optional<KnownStatus>& known);

// A directory whose listing timed out: one "dir_timeout" skip, and the directory joins the list
// the retry pass walks again (each directory once).
void record_dir_timeout_skip(const LocalLibrary& library, std::int64_t scan_run_id,
                             const std::filesystem::path& dir, std::string_view walk_detail,
                             WalkCounters& counters,
                             std::vector<std::filesystem::path>& timed_out_dirs);

}  // namespace corvane::local::scanner
