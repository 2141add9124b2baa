#include "corvane-local/catalog/album_file_rows.hpp"

#include "corvane-local/db/sql_util.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::local::catalog {

Result<std::vector<AlbumFileRow>> read_present_album_files(sqlite::Database& db, std::int64_t album_id) {
  auto statement = db.prepare(
      "SELECT f.id, f.folder_id, f.absolute_path FROM tracks t JOIN files f ON f.id = t.file_id "
      "WHERE t.album_id = ?1 AND t.status = 'present' AND f.status = 'present' ORDER BY f.id");
  if (!statement) return Error("prepare album files query failed: " + statement.error().message);
  if (auto bound = statement->bind_all(album_id); !bound) return Error("album files query failed: " + bound.error().message);
  std::vector<AlbumFileRow> rows;
  while (true) {
    auto row = statement->step();
    if (!row) return Error("album files query failed: " + row.error().message);
    if (!*row) return rows;
    AlbumFileRow file;
    if (auto read = statement->read_all_checked(file.file_id, file.folder_id, file.path); !read) {
      return Error("album files rows failed: " + read.error().message);
    }
    rows.push_back(std::move(file));
  }
}

Result<std::vector<AlbumTrackPathRow>> read_album_track_paths(sqlite::Database& db,
                                                              std::span<const std::int64_t> album_ids) {
  auto statement = db.prepare(
      "SELECT t.album_id, COALESCE(fo.path, ''), COALESCE(f.absolute_path, '') FROM tracks t "
      "INNER JOIN files f ON f.id = t.file_id LEFT JOIN folders fo ON fo.id = f.folder_id "
      "WHERE t.album_id IN (" + sql::placeholders(album_ids.size()) + ")");
  if (!statement) return Error("prepare album source membership failed: " + statement.error().message);
  for (std::size_t i = 0; i < album_ids.size(); ++i) {
    if (auto bound = statement->bind(static_cast<int>(i + 1), album_ids[i]); !bound) {
      return Error("query album source membership failed: " + bound.error().message);
    }
  }
  std::vector<AlbumTrackPathRow> rows;
  while (true) {
    auto row = statement->step();
    if (!row) return Error("query album source membership failed: " + row.error().message);
    if (!*row) return rows;
    AlbumTrackPathRow track;
    if (auto read = statement->read_all_checked(track.album_id, track.folder_path, track.file_path);
        !read) {
      return Error("read album source membership row failed: " + read.error().message);
    }
    rows.push_back(std::move(track));
  }
}

}  // namespace corvane::local::catalog
