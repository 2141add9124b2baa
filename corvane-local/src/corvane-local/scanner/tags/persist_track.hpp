#pragma once
// Writes one prepared file into the catalogue inside a materialisation batch's transaction:
// its album and album artist, the track row, the artist and genre links, the file's presence,
// the album's counts, artwork follow-up, enrichment and stable ids.

#include <cstdint>
#include <string_view>

#include "common/result.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "corvane-local/scanner/tags/track_tags.hpp"

namespace corvane::local::scanner::tags {

inline constexpr std::string_view kUnknownAlbumTitle = "Unknown Album";
inline constexpr std::string_view kUntitledTrackTitle = "Untitled";

// Never commits or rolls back; the first error leaves the caller to abandon its transaction.
Status persist_tags_in_transaction(sqlite::Database& db, std::int64_t file_id, const TrackTags& tags);

}  // namespace corvane::local::scanner::tags
