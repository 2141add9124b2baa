#pragma once
// Every disc of a release is an album of its own. An album holding several discs whose track
// numbers overlap keeps its lowest disc; each further disc moves to its own album under the
// source title with " (Disc N)" appended, which inherits the album artist and artwork.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace corvane::sqlite {
class Database;
}

namespace corvane::local::scanner::disc_splits {

struct AlbumRow {
  std::int64_t id = 0;
  std::string title;
  std::optional<std::int64_t> album_artist_id;
  std::optional<std::int64_t> artwork_id;
  std::optional<std::string> cover_art_thumb_hash;
};

// `scope`: none means every album; an empty list means nothing to do. Answers the number of
// albums split.
Result<std::uint32_t> split_multi_disc_albums_scoped(
    sqlite::Database& db, const std::optional<std::vector<std::int64_t>>& scope);

std::string disc_album_title(std::string_view source_title, std::int64_t disc_number);
Result<std::optional<std::int64_t>> find_disc_album_id(sqlite::Database& db, const AlbumRow& source,
                                                       std::int64_t disc_number);
Result<std::int64_t> ensure_disc_album(sqlite::Database& db, const AlbumRow& source,
                                       std::int64_t disc_number, std::string_view now);
Status move_disc_tracks(sqlite::Database& db, std::int64_t source_album_id,
                        std::int64_t target_album_id, std::int64_t disc_number, std::string_view now);
Status inherit_split_album_artist(sqlite::Database& db,
                                  std::optional<std::int64_t> source_album_artist_id,
                                  std::int64_t target_album_id, std::string_view now);
Status inherit_split_artwork(sqlite::Database& db, std::int64_t source_album_id,
                             std::int64_t target_album_id, std::string_view now);

}  // namespace corvane::local::scanner::disc_splits
