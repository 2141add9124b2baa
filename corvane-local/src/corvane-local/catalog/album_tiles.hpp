#pragma once
// Present albums as tiles, in artist then title order: what a quick first page shows.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace corvane::sqlite {
class Database;
}

namespace corvane::local::catalog {

struct AlbumTileRow {
  // The album's stable id, or "album:" and its row id while it has none.
  std::string id;
  std::string title;
  std::string artist_name;
  std::optional<std::int64_t> year;
  // Empty when the album has no thumbnail hash.
  std::string cover_art_thumb_hash;
};

Result<std::vector<AlbumTileRow>> read_present_album_tiles(sqlite::Database& db, std::int64_t limit);

}  // namespace corvane::local::catalog
