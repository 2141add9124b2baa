#include "corvane-local/artwork/thumb_backfill_rows.hpp"

#include <fmt/format.h>

namespace corvane::local::thumb_backfill_rows {
namespace {

constexpr std::string_view kArtScope =
    "(artwork_id IS NOT NULL OR (cover_art_url IS NOT NULL AND TRIM(cover_art_url) != ''))";
constexpr std::string_view kThumbKeyMissing = "(cover_art_thumb_hash IS NULL OR TRIM(cover_art_thumb_hash) = '')";

Result<std::int64_t> count_art_scope_where(sqlite::Database& db, std::string_view extra) {
  return db.query_one<std::int64_t>(fmt::format("SELECT COUNT(*) FROM albums WHERE {}{}", kArtScope, extra));
}

}  // namespace

Result<std::int64_t> count_art_scope_albums(sqlite::Database& db) { return count_art_scope_where(db, ""); }

Result<std::int64_t> count_missing_thumb_albums(sqlite::Database& db) {
  return count_art_scope_where(db, fmt::format(" AND {}", kThumbKeyMissing));
}

Result<std::int64_t> count_terminal_thumb_albums(sqlite::Database& db) {
  return count_art_scope_where(db, " AND cover_art_thumb_hash IS NOT NULL AND TRIM(cover_art_thumb_hash) != ''");
}

Result<std::int64_t> count_distinct_album_artwork_hashes(sqlite::Database& db) {
  return db.query_one<std::int64_t>(
      "SELECT COUNT(DISTINCT aw.hash) FROM albums a INNER JOIN artwork aw ON aw.id = a.artwork_id WHERE a.artwork_id IS NOT NULL");
}

Result<std::int64_t> count_url_only_missing_thumb_albums(sqlite::Database& db) {
  return db.query_one<std::int64_t>(fmt::format(
      "SELECT COUNT(*) FROM albums WHERE artwork_id IS NULL AND cover_art_url IS NOT NULL AND TRIM(cover_art_url) != '' AND {}",
      kThumbKeyMissing));
}

Result<std::vector<WalkAlbum>> read_walk_albums(sqlite::Database& db) {
  auto statement = db.prepare(
      "SELECT a.id, COALESCE(aw.file_path, ''), COALESCE(aw.hash, ''), a.cover_art_thumb_hash, "
      "COALESCE(a.cover_art_url, ''), COALESCE(aw.source, '') FROM albums a LEFT JOIN artwork aw ON aw.id = a.artwork_id "
      "WHERE a.artwork_id IS NOT NULL OR (a.cover_art_url IS NOT NULL AND TRIM(a.cover_art_url) != '') "
      "ORDER BY CASE WHEN a.artwork_id IS NULL AND a.cover_art_url IS NOT NULL AND TRIM(a.cover_art_url) != '' "
      "THEN 0 ELSE 1 END, a.id");
  if (!statement) return std::move(statement).error();
  std::vector<WalkAlbum> rows;
  while (true) {
    auto has_row = statement->step();
    if (!has_row) return std::move(has_row).error();
    if (!*has_row) return rows;
    WalkAlbum album;
    if (!statement->read_all_checked(album.id, album.artwork_path, album.artwork_hash,
                                     album.stored_key, album.cover_url, album.artwork_source)) {
      continue;
    }
    rows.push_back(std::move(album));
  }
}

Result<std::vector<std::int64_t>> list_missing_thumb_album_ids(sqlite::Database& db) {
  auto statement = db.prepare(fmt::format("SELECT id FROM albums WHERE {} AND {}", kArtScope, kThumbKeyMissing));
  if (!statement) return std::move(statement).error();
  std::vector<std::int64_t> ids;
  while (true) {
    auto row = statement->step();
    if (!row) return std::move(row).error();
    if (!*row) return ids;
    ids.push_back(statement->get<std::int64_t>(0));
  }
}

Status store_album_thumb_key(sqlite::Database& db, std::int64_t album_id, std::string_view key) {
  auto ran = db.execute(
      "UPDATE albums SET cover_art_thumb_hash = ?1, updated_at = CASE WHEN COALESCE(cover_art_thumb_hash, '') = ?1 "
      "THEN updated_at ELSE strftime('%Y-%m-%dT%H:%M:%fZ', 'now') END WHERE id = ?2",
      std::string(key), album_id);
  if (!ran) return std::move(ran).error();
  return {};
}

Status mark_missing_thumb_placeholder(sqlite::Database& db, std::int64_t album_id, std::string_view placeholder_key) {
  auto ran = db.execute(fmt::format("UPDATE albums SET cover_art_thumb_hash = ?1 WHERE id = ?2 AND {}", kThumbKeyMissing),
                        std::string(placeholder_key), album_id);
  if (!ran) return std::move(ran).error();
  return {};
}

Result<std::optional<std::string>> first_track_path_of_album(sqlite::Database& db, std::int64_t album_id) {
  return db.query_optional<std::string>(
      "SELECT f.absolute_path FROM tracks t INNER JOIN files f ON f.id = t.file_id WHERE t.album_id = ?1 "
      "AND f.absolute_path IS NOT NULL AND TRIM(f.absolute_path) != '' LIMIT 1",
      album_id);
}

}  // namespace corvane::local::thumb_backfill_rows
