#pragma once
// Counts of albums by where their cover comes from, for the library and cover statistics.

#include <cstdint>
#include <string_view>

#include "common/result.hpp"

namespace corvane::sqlite {
class Database;
}

namespace corvane::local::artwork::cover_counts {

// The artwork row's source: read from the audio file, or a sidecar image in its folder.
enum class ArtworkSource { Embedded, Folder };

Result<std::int64_t> count_artwork_rows(sqlite::Database& db, std::int64_t artwork_id);

// Over albums with any track row.
Result<std::int64_t> count_albums_with_artwork_source(sqlite::Database& db, ArtworkSource source);
// A cover URL and no embedded or folder artwork.
Result<std::int64_t> count_albums_with_online_cover_only(sqlite::Database& db);
// An artwork row or a non-blank cover URL.
Result<std::int64_t> count_albums_with_cover(sqlite::Database& db);
// Such a cover with a non-blank thumbnail hash.
Result<std::int64_t> count_albums_with_cover_thumb(sqlite::Database& db);
Result<std::int64_t> count_albums_with_thumb_hash(sqlite::Database& db, std::string_view thumb_hash);
// A cover URL beside embedded or folder artwork.
Result<std::int64_t> count_albums_with_overridden_cover(sqlite::Database& db);

}  // namespace corvane::local::artwork::cover_counts
