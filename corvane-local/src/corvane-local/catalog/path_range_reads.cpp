#include "corvane-local/catalog/path_range_reads.hpp"

namespace corvane::local::path_range_reads {

Result<std::int64_t> count_albums_in_path_range(sqlite::Database& db, PathRange range) {
  return db.query_one<std::int64_t>(
      "SELECT COUNT(DISTINCT a.id) FROM albums a JOIN tracks t ON t.album_id = a.id "
      "JOIN files f ON f.id = t.file_id WHERE f.absolute_path >= ?1 AND f.absolute_path < ?2",
      range.first, range.last);
}

Result<std::int64_t> count_tracks_in_path_range(sqlite::Database& db, PathRange range) {
  return db.query_one<std::int64_t>(
      "SELECT COUNT(*) FROM tracks t JOIN files f ON f.id = t.file_id "
      "WHERE f.absolute_path >= ?1 AND f.absolute_path < ?2",
      range.first, range.last);
}

Result<std::optional<std::string>> first_cover_art_url_in_path_range(sqlite::Database& db, PathRange range) {
  return db.query_optional<std::string>(
      "SELECT COALESCE(a.cover_art_url, '') FROM albums a JOIN tracks t ON t.album_id = a.id "
      "JOIN files f ON f.id = t.file_id WHERE f.absolute_path >= ?1 AND f.absolute_path < ?2 "
      "AND a.cover_art_url IS NOT NULL AND TRIM(a.cover_art_url) != '' LIMIT 1",
      range.first, range.last);
}

}  // namespace corvane::local::path_range_reads
