#pragma once
// The `extract_artwork` job: find a cover for one file (embedded, else a folder image), write
// its files off the write lock, then store the row and link the file's album.

#include <cstdint>
#include <optional>
#include <string>

#include "corvane-local/artwork/candidate.hpp"
#include "common/result.hpp"

namespace corvane::local {
class LocalLibrary;
}

namespace corvane::local::artwork {

struct ResolvedArtworkJob {
  std::string probed_path;
  std::optional<std::int64_t> file_id;
  std::optional<std::int64_t> album_id;
};

// The job's file (by id when given, else by path) and its track's album.
Result<ResolvedArtworkJob> resolve_artwork_job(const LocalLibrary& engine,
                                               std::optional<std::int64_t> file_id,
                                               const std::optional<std::string>& path);
// Nothing when the file has no album, the album already has artwork, or no cover is found.
Result<std::optional<ArtworkPersistPlan>> prepare_artwork_for_job_io(
    const LocalLibrary& engine, std::optional<std::int64_t> file_id,
    const std::optional<std::string>& path);
// The whole job; a write lock busy for 30 s ends it successfully with nothing stored.
Status extract_artwork_for_job(const LocalLibrary& engine, std::optional<std::int64_t> file_id,
                               const std::optional<std::string>& path);

}  // namespace corvane::local::artwork
