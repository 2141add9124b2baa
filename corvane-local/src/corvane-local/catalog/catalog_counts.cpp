#include "corvane-local/catalog/catalog_counts.hpp"

#include "lib/sqlite/sqlite.hpp"

namespace corvane::local::catalog {
namespace {

// The first column of the first row read as an integer; zero without a row.
Result<std::int64_t> count(sqlite::Database& db, std::string_view sql) {
  auto statement = db.prepare(sql);
  if (!statement) return std::move(statement).error();
  auto has_row = statement->step();
  if (!has_row) return std::move(has_row).error();
  if (!*has_row) return std::int64_t{0};
  return statement->read<std::int64_t>(0);
}

}  // namespace

Result<std::int64_t> count_enabled_folders(sqlite::Database& db) {
  return db.query_one<std::int64_t>("SELECT COUNT(*) FROM folders WHERE enabled = 1");
}

Result<std::int64_t> count_all_albums(sqlite::Database& db) { return count(db, "SELECT COUNT(*) FROM albums"); }

Result<std::int64_t> count_all_artists(sqlite::Database& db) { return count(db, "SELECT COUNT(*) FROM artists"); }

Result<std::int64_t> count_albums_with_present_tracks(sqlite::Database& db) {
  return count(db,
               "SELECT COUNT(*) FROM albums a WHERE EXISTS (SELECT 1 FROM tracks t WHERE t.album_id = a.id AND "
               "t.status = 'present')");
}

Result<std::int64_t> count_album_artists_with_present_tracks(sqlite::Database& db) {
  return count(db,
               "SELECT COUNT(DISTINCT a.album_artist_id) FROM albums a WHERE EXISTS (SELECT 1 FROM tracks t WHERE "
               "t.album_id = a.id AND t.status = 'present')");
}

Result<std::int64_t> count_present_tracks(sqlite::Database& db) {
  return count(db, "SELECT COUNT(*) FROM tracks WHERE status = 'present'");
}

Result<std::int64_t> count_present_files_with_prefix(sqlite::Database& db, const std::string& prefix) {
  return db.query_one<std::int64_t>(
      "SELECT COUNT(*) FROM files WHERE status = 'present' AND substr(absolute_path, 1, length(?1)) = ?1", prefix);
}

Result<std::optional<std::int64_t>> count_complete_scan_runs(sqlite::Database& db) {
  return db.query_optional<std::int64_t>("SELECT COUNT(*) FROM scan_runs WHERE status = 'complete'");
}

Result<std::optional<std::int64_t>> count_dirs_skipped_by_incomplete_latest_runs(sqlite::Database& db) {
  return db.query_optional<std::int64_t>(
      "SELECT COALESCE(SUM(COALESCE(r.dirs_skipped, 0)), 0) FROM scan_runs r "
      "WHERE r.id IN (SELECT MAX(id) FROM scan_runs GROUP BY folder_id) "
      "AND r.status = 'incomplete'");
}

Result<bool> is_present_file(sqlite::Database& db, const std::string& path_key, const std::string& absolute_path) {
  auto row = db.query_optional<std::int64_t>(
      "SELECT 1 FROM files WHERE status = 'present' AND (path_key = ?1 OR absolute_path = ?2) LIMIT 1", path_key,
      absolute_path);
  if (!row) return std::move(row).error();
  return row->has_value();
}

}  // namespace corvane::local::catalog
