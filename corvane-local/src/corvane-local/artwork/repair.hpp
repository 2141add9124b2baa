#pragma once
// Artwork repairs run after scans: local artwork wins over cloud cover URLs, albums missing
// local artwork get it where their files offer one, and per-disc album rows follow their
// parent album's artist and cover.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"

namespace corvane::local {
class LocalLibrary;
}

namespace corvane::local::artwork::repair {

inline constexpr std::string_view kLastExtractedKey = "artwork_post_path_repair_last_extracted_v1";
inline constexpr std::string_view kFingerprintKey = "artwork_post_path_repair_fingerprint_v1";
inline constexpr std::string_view kMtimeFingerprintKey =
    "artwork_post_path_repair_mtime_fingerprint_v1";
inline constexpr std::string_view kExtractedOnceKey = "artwork_post_path_repair_v1";

struct ArtworkPrecedenceRepair {
  std::uint32_t repaired = 0;
  std::uint32_t reverted = 0;
};

struct MissingArtworkRepairReport {
  std::uint64_t duration_ms = 0;
  std::uint32_t candidates = 0;
  std::uint32_t extracted = 0;
  std::uint32_t skipped_no_local_art = 0;
  std::uint32_t skipped_missing_path = 0;
  bool skipped = false;
};

struct SplitRowRepair {
  std::uint32_t repaired = 0;
  std::uint32_t artist_photo_covers_cleared = 0;
  std::uint32_t va_relabeled = 0;
};

// The album's first present track by disc, track number and id; none without one.
Result<std::optional<std::string>> sample_track_path(const LocalLibrary& engine,
                                                     std::int64_t album_id);

// Album id to its sample track's path, for the asked albums that have a present track.
using SampleTrackPaths = std::unordered_map<std::int64_t, std::string>;
// The sample paths of many albums in one pass over the present tracks: looked up album by album,
// the tracks and files rows of a scattered album lie on as many pages as it has tracks, and on a
// large catalogue those reads miss the page cache.
Result<SampleTrackPaths> sample_track_paths(const LocalLibrary& engine,
                                            const std::vector<std::int64_t>& album_ids);

// No list: the whole library. An empty list answers (0, 0) without touching the catalogue.
Result<ArtworkPrecedenceRepair> repair_artwork_precedence_scoped(
    const LocalLibrary& engine, const std::optional<std::vector<std::int64_t>>& album_ids);
Result<MissingArtworkRepairReport> repair_missing_extracted_artwork(const LocalLibrary& engine);
// True when that repair would pass over the whole library unchanged: it last looked at the same
// albums missing a local cover, through sample files with the same modification times, and
// extracted nothing. A look at any of those albums through their sample files finds nothing.
Result<bool> missing_artwork_search_unchanged(const LocalLibrary& engine);

Result<std::optional<std::string>> read_library_meta(const LocalLibrary& engine,
                                                     std::string_view key);
Status write_library_meta(const LocalLibrary& engine, std::string_view key, std::string_view value);
// SHA-256 (hex) of the ascending ids joined with ",".
std::string candidate_fingerprint(std::vector<std::int64_t> album_ids);
// SHA-256 (hex) over each ascending id (8 bytes, little-endian) and its sample file's
// modification time ("missing" when unreadable).
Result<std::string> candidate_mtime_fingerprint(const LocalLibrary& engine,
                                                std::vector<std::int64_t> album_ids);
Status record_repair_outcome(const LocalLibrary& engine, std::string_view fingerprint,
                             const std::vector<std::int64_t>& candidates, std::uint32_t extracted);
Status invalidate_zero_extraction_repair_state(const LocalLibrary& engine);

Result<SplitRowRepair> repair_split_album_rows(const LocalLibrary& engine);
// Removes a cover URL that is really the portrait of the album's artist or of one of its
// present tracks' artists; true when it was removed.
Result<bool> clear_artist_portrait_cover_url(const LocalLibrary& engine, std::int64_t album_id,
                                             std::string_view now);

}  // namespace corvane::local::artwork::repair
