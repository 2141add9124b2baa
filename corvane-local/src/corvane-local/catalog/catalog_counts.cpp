#include "corvane-local/catalog/catalog_counts.hpp"

#include <string>

#include "corvane-local/catalog/album_wall_reads.hpp"
#include "corvane-local/catalog/track_sql_expressions.hpp"
#include "corvane-local/db/counted_reads.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::local::catalog_counts {

Result<std::int64_t> count_albums_with_tracks(sqlite::Database& db) {
  return sql::count_rows(db,
                         "SELECT COUNT(*) FROM albums a WHERE EXISTS (SELECT 1 FROM tracks t WHERE t.album_id = a.id)");
}

Result<std::int64_t> count_artists_with_tracks(sqlite::Database& db, bool track_credits_exist) {
  std::string sql_text =
      "SELECT COUNT(*) FROM artists ar\nWHERE EXISTS (\nSELECT 1 FROM albums a\nWHERE a.album_artist_id = ar.id\n"
      "AND EXISTS (SELECT 1 FROM tracks t WHERE t.album_id = a.id)\n)";
  if (track_credits_exist) {
    sql_text += "\nOR EXISTS (\nSELECT 1 FROM track_artists ta\nINNER JOIN tracks t ON t.id = ta.track_id\n"
                "WHERE ta.artist_id = ar.id\n)";
  }
  return sql::count_rows(db, sql_text);
}

Result<std::int64_t> count_tracks(sqlite::Database& db) { return sql::count_rows(db, "SELECT COUNT(*) FROM tracks"); }

Result<std::int64_t> count_albums(sqlite::Database& db) { return sql::count_rows(db, "SELECT COUNT(*) FROM albums"); }

Result<std::int64_t> count_artists(sqlite::Database& db) { return sql::count_rows(db, "SELECT COUNT(*) FROM artists"); }

Result<std::int64_t> count_albums_without_present_tracks(sqlite::Database& db) {
  return sql::count_rows(db,
                         "\nSELECT COUNT(*) FROM albums a\nWHERE COALESCE(a.track_count, 0) = 0\n"
                         "OR NOT EXISTS (SELECT 1 FROM tracks t WHERE t.album_id = a.id)\n");
}

Result<std::int64_t> count_enrichment_terminal_albums(sqlite::Database& db) {
  return sql::count_rows(db,
                         "SELECT COUNT(*) FROM albums a\nWHERE a.enrichment_terminal_reason IS NOT NULL\n"
                         "AND EXISTS (SELECT 1 FROM tracks t WHERE t.album_id = a.id)");
}

Result<std::int64_t> count_canonical_albums(sqlite::Database& db) {
  static const std::string sql =
      "SELECT COUNT(*) FROM albums a WHERE " + std::string(album_wall_reads::kCanonicalAlbumCondition);
  return sql::count_rows(db, sql);
}

sql::StagedRows<Result<FormatCount>> count_tracks_by_format(sqlite::Database& db) {
  const std::string format(track_sql_expressions::kFormat);
  const std::string sql_text = "SELECT UPPER(COALESCE(NULLIF(TRIM(" + format +
                               "), ''), 'unknown')) AS fmt,\nCOUNT(*) AS n\nFROM tracks t\nLEFT JOIN files f ON f.id = t.file_id\n"
                               "GROUP BY " + format + "\nORDER BY n DESC";
  return sql::read_staged_rows<Result<FormatCount>>(
      db, sql_text, [](sqlite::Statement&) { return Status{}; },
      [](const sqlite::Statement& statement) -> Result<Result<FormatCount>> {
        auto label = statement.read<std::string>(0);
        auto count = statement.read<std::int64_t>(1);
        if (!label || !count) return Result<FormatCount>(!label ? label.error() : count.error());
        return Result<FormatCount>(FormatCount{std::move(*label), *count});
      });
}

Result<std::int64_t> total_track_seconds(sqlite::Database& db) {
  return sql::count_rows(db, "SELECT COALESCE(SUM(duration_ms), 0) / 1000 FROM tracks");
}

Result<std::int64_t> total_track_size_bytes(sqlite::Database& db) {
  return sql::count_rows(db, "SELECT COALESCE(SUM(f.size_bytes), 0)\nFROM tracks t\nLEFT JOIN files f ON f.id = t.file_id");
}

Result<std::int64_t> count_enabled_folders(sqlite::Database& db) {
  return db.query_one<std::int64_t>("SELECT COUNT(*) FROM folders WHERE enabled = 1");
}

Result<std::int64_t> count_albums_with_present_tracks(sqlite::Database& db) {
  return sql::count_rows(db,
                         "SELECT COUNT(*) FROM albums a WHERE EXISTS (SELECT 1 FROM tracks t WHERE t.album_id = a.id AND "
                         "t.status = 'present')");
}

Result<std::int64_t> count_album_artists_with_present_tracks(sqlite::Database& db) {
  return sql::count_rows(db,
                         "SELECT COUNT(DISTINCT a.album_artist_id) FROM albums a WHERE EXISTS (SELECT 1 FROM tracks t WHERE "
                         "t.album_id = a.id AND t.status = 'present')");
}

Result<std::int64_t> count_present_tracks(sqlite::Database& db) {
  return sql::count_rows(db, "SELECT COUNT(*) FROM tracks WHERE status = 'present'");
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

}  // namespace corvane::local::catalog_counts
