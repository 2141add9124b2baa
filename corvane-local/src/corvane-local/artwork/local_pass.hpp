#pragma once
// The fast local art pass: right after a scan, give albums a cover from their own files
// (embedded picture or folder image) before any cover comes from the cloud.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/result.hpp"

namespace corvane::local {
class LocalLibrary;
}

namespace corvane::local::artwork::local_pass {

struct FastLocalArtPassReport {
  std::uint64_t local_art_pass_duration = 0;  // milliseconds
  std::uint32_t covers_from_local = 0;
  // Counted over the whole library after the pass, not only the given albums.
  std::uint32_t covers_pending_cloud = 0;
  std::uint32_t candidates = 0;
  std::uint32_t skipped_no_local_art = 0;
  std::uint32_t skipped_missing_path = 0;
};

enum class LocalArtWorkerOutcome { CoveredFromLocal, NoLocalArt, MissingPath };

// One worker per album, at most 32 at a time, then the pending-cloud count over the whole
// library. Only that count can fail the pass; a failing album is counted and passed over.
Result<FastLocalArtPassReport> run_fast_local_art_pass_for_albums(
    const LocalLibrary& engine, const std::vector<std::int64_t>& album_ids);
// The same workers without the pending-cloud count (left at 0): for a pass cut into batches,
// which counts once after its last batch rather than once per batch over the whole library.
FastLocalArtPassReport run_local_art_workers_for_albums(const LocalLibrary& engine,
                                                        const std::vector<std::int64_t>& album_ids);
// Albums with a present track and no local artwork. No scope: the whole library, ascending
// ids; an empty scope answers nothing without a query.
Result<std::vector<std::int64_t>> albums_missing_local_artwork_scoped(
    const LocalLibrary& engine, const std::optional<std::vector<std::int64_t>>& folder_ids);
// Albums with a present track and no artwork row of any source.
Result<std::uint32_t> count_covers_pending_cloud(const LocalLibrary& engine);

// One album's worker: never fails.
LocalArtWorkerOutcome run_local_art_worker(const LocalLibrary& engine, std::int64_t album_id);

}  // namespace corvane::local::artwork::local_pass

namespace corvane::local::artwork {

// The album's artwork row is an embedded picture or a folder image.
Result<bool> album_has_local_artwork(const LocalLibrary& engine, std::int64_t album_id);
// True when this call gave the album local artwork; an album that has some already answers
// false without work.
Result<bool> extract_local_art_for_album(const LocalLibrary& engine, std::int64_t album_id);

// Saturating conversions shared by the artwork passes' reports.
std::uint32_t saturating_count(std::size_t count);
std::uint32_t saturating_count(std::int64_t count);
std::uint64_t elapsed_millis_since(std::chrono::steady_clock::time_point start);

}  // namespace corvane::local::artwork
