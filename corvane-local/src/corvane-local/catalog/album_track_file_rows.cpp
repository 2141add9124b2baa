#include "corvane-local/catalog/album_track_file_rows.hpp"

#include "corvane-local/db/sql_util.hpp"

namespace corvane::local::album_track_file_rows {
namespace {

using sql::take;

std::string album_track_files_sql(std::size_t count, bool with_skips) {
  const char* skipped =
      with_skips ? "EXISTS (SELECT 1 FROM scan_skips ss WHERE ss.resolved_at IS NULL AND ss.file_path = f.absolute_path)\n"
                   "OR EXISTS (SELECT 1 FROM scan_skips ss WHERE ss.resolved_at IS NULL AND ss.file_path = f.path_key)"
                 : "0";
  return std::string("SELECT t.album_id, COALESCE(t.duration_ms, 0), t.bit_depth, t.sample_rate, f.id IS NOT NULL,\n"
                     "f.absolute_path, f.extension, f.folder_id, COALESCE(f.status IN ('missing', 'error'), 0),\n") +
         skipped +
         "\nFROM tracks t LEFT JOIN files f ON f.id = t.file_id\n"
         "WHERE t.album_id IN (" + sql::placeholders(count) + ")\n"
         "ORDER BY t.album_id, t.id";
}

Result<AlbumTrackFileRow> album_track_file_from_row(const sqlite::Statement& s) {
  AlbumTrackFileRow row;
  std::optional<Error> e;
  take(s, 0, row.album_id, e);
  take(s, 1, row.duration_ms, e);
  take(s, 2, row.bit_depth, e);
  take(s, 3, row.sample_rate, e);
  take(s, 5, row.absolute_path, e);
  take(s, 6, row.extension, e);
  take(s, 7, row.folder_id, e);
  if (e) return std::move(*e);
  row.has_file = s.get_int64(4) != 0;
  row.needs_attention = s.get_int64(8) != 0 || s.get_int64(9) != 0;
  return row;
}

}  // namespace

Result<bool> unresolved_scan_skips_exist(sqlite::Database& db) {
  return db.query_one<bool>("SELECT EXISTS (SELECT 1 FROM scan_skips WHERE resolved_at IS NULL)");
}

Result<std::vector<AlbumTrackFileRow>> read_album_track_files(sqlite::Database& db,
                                                              std::span<const std::int64_t> album_ids,
                                                              bool with_skips) {
  auto statement = db.prepare(album_track_files_sql(album_ids.size(), with_skips));
  if (!statement) return std::move(statement).error();
  if (auto bound = sql::bind_ids(*statement, 0, std::vector<std::int64_t>(album_ids.begin(), album_ids.end())); !bound) {
    return std::move(bound).error();
  }
  return sql::collect<AlbumTrackFileRow>(*statement, album_track_file_from_row);
}

Result<std::optional<std::string>> read_folder_path(sqlite::Database& db, std::int64_t folder_id) {
  return db.query_optional<std::string>("SELECT COALESCE(path, '') FROM folders WHERE id = ?1", folder_id);
}

Result<std::optional<std::string>> read_album_identity_key(sqlite::Database& db, std::int64_t album_id) {
  return db.query_optional<std::string>("SELECT COALESCE(identity_key, '') FROM albums WHERE id = ?1", album_id);
}

}  // namespace corvane::local::album_track_file_rows
