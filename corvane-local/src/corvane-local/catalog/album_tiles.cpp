#include "corvane-local/catalog/album_tiles.hpp"

#include "lib/sqlite/sqlite.hpp"

namespace corvane::local::catalog {

Result<std::vector<AlbumTileRow>> read_present_album_tiles(sqlite::Database& db, std::int64_t limit) {
  auto statement = db.prepare(
      "SELECT COALESCE(s.stable_id, 'album:' || a.id), COALESCE(a.title, ''), COALESCE(ar.name, ''), a.year, "
      "COALESCE(a.cover_art_thumb_hash, '') "
      "FROM albums a "
      "LEFT JOIN stable_ids s ON s.entity_type = 'album' AND s.row_id = a.id "
      "LEFT JOIN artists ar ON ar.id = a.album_artist_id "
      "WHERE COALESCE(a.status, 'present') = 'present' "
      "ORDER BY COALESCE(ar.sort_name, ar.name, ''), COALESCE(a.sort_title, a.title, '') LIMIT ?1");
  if (!statement) return Error("prepare snapshot query: " + statement.error().message);
  if (auto bound = statement->bind_all(limit); !bound) return Error("snapshot query failed: " + bound.error().message);
  std::vector<AlbumTileRow> tiles;
  while (true) {
    auto has_row = statement->step();
    if (!has_row) return Error("snapshot query failed: " + has_row.error().message);
    if (!*has_row) return tiles;
    AlbumTileRow tile;
    if (auto read = statement->read_all_checked(tile.id, tile.title, tile.artist_name, tile.year,
                                                tile.cover_art_thumb_hash);
        !read) {
      return Error("read snapshot row: " + read.error().message);
    }
    tiles.push_back(std::move(tile));
  }
}

}  // namespace corvane::local::catalog
