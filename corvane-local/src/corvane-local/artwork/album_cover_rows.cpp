#include "corvane-local/artwork/album_cover_rows.hpp"

#include <fmt/format.h>

namespace corvane::local::album_cover_rows {
namespace {

constexpr std::string_view kEnrichmentOnlyAlbums =
    "cover_art_url IS NOT NULL AND TRIM(cover_art_url) != '' AND (artwork_id IS NULL OR NOT EXISTS ("
    "SELECT 1 FROM artwork aw WHERE aw.id = albums.artwork_id AND ((aw.source IN ('embedded', 'folder') "
    "AND aw.hash IS NOT NULL AND aw.hash != '') OR aw.source = 'external')))";

constexpr std::string_view kHasPresentTrack =
    "EXISTS (SELECT 1 FROM tracks t WHERE t.album_id = a.id AND t.status = 'present')";

std::int64_t count_or_zero(sqlite::Database& db, const std::string& sql) {
  auto count = db.query_one<std::int64_t>(sql);
  return count ? *count : 0;
}

Status only_status(Result<std::int64_t> changed) {
  if (!changed) return std::move(changed).error();
  return {};
}

}  // namespace

Result<std::optional<std::optional<std::string>>> read_album_thumb_key(sqlite::Database& db, std::int64_t album_id) {
  return db.query_optional<std::optional<std::string>>("SELECT cover_art_thumb_hash FROM albums WHERE id = ?1", album_id);
}

Result<std::optional<std::int64_t>> find_artwork_id_by_hash(sqlite::Database& db, std::string_view hash) {
  return db.query_optional<std::int64_t>("SELECT id FROM artwork WHERE hash = ?1", std::string(hash));
}

Result<std::int64_t> insert_external_artwork(sqlite::Database& db, std::string_view mime_type, std::string_view file_path,
                                             std::string_view hash, std::string_view created_at) {
  auto inserted = db.execute(
      "INSERT INTO artwork(source, mime_type, width, height, file_path, hash, created_at) "
      "VALUES ('external', ?1, NULL, NULL, ?2, ?3, ?4)",
      std::string(mime_type), std::string(file_path), std::string(hash), std::string(created_at));
  if (!inserted) return std::move(inserted).error();
  return db.last_insert_rowid();
}

Status set_album_artwork(sqlite::Database& db, std::int64_t album_id, std::int64_t artwork_id,
                         const std::optional<std::string>& thumb_key, std::string_view updated_at) {
  return only_status(db.execute(
      "UPDATE albums SET artwork_id = ?1, cover_art_thumb_hash = ?2, updated_at = ?3 WHERE id = ?4", artwork_id,
      thumb_key, std::string(updated_at), album_id));
}

Result<std::int64_t> count_albums_with_artwork(sqlite::Database& db, std::int64_t artwork_id) {
  return db.query_one<std::int64_t>("SELECT COUNT(*) FROM albums WHERE artwork_id = ?1", artwork_id);
}

Result<std::optional<ArtworkFile>> read_artwork_file(sqlite::Database& db, std::int64_t artwork_id) {
  auto statement = db.prepare("SELECT hash, COALESCE(file_path, '') FROM artwork WHERE id = ?1");
  if (!statement) return std::move(statement).error();
  if (auto bound = statement->bind_all(artwork_id); !bound) return std::move(bound).error();
  auto row = statement->step();
  if (!row) return std::move(row).error();
  if (!*row) return std::optional<ArtworkFile>();
  ArtworkFile file;
  if (auto read = statement->read_all(file.hash, file.file_path); !read) return std::move(read).error();
  return std::optional<ArtworkFile>(std::move(file));
}

Status delete_artwork_row(sqlite::Database& db, std::int64_t artwork_id) {
  return only_status(db.execute("DELETE FROM artwork WHERE id = ?1", artwork_id));
}

Result<std::vector<std::int64_t>> list_artwork_ids(sqlite::Database& db) {
  auto statement = db.prepare("SELECT id FROM artwork");
  if (!statement) return Error("prepare artwork list failed: " + statement.error().message);
  std::vector<std::int64_t> ids;
  while (true) {
    auto row = statement->step();
    if (!row) return Error("query artwork ids failed: " + row.error().message);
    if (!*row) return ids;
    if (auto id = statement->read<std::int64_t>(0)) ids.push_back(*id);
  }
}

Result<std::int64_t> count_artwork_rows_with_id(sqlite::Database& db, std::int64_t artwork_id) {
  return db.query_one<std::int64_t>("SELECT COUNT(*) FROM artwork WHERE id = ?1", artwork_id);
}

ArtSourceCounts count_present_albums_by_art_source(sqlite::Database& db) {
  const auto with_source = [&](std::string_view source) {
    return count_or_zero(db, fmt::format("SELECT COUNT(*) FROM albums a INNER JOIN artwork aw ON aw.id = a.artwork_id "
                                         "WHERE aw.source = '{}' AND {}",
                                         source, kHasPresentTrack));
  };
  ArtSourceCounts counts;
  counts.embedded = with_source("embedded");
  counts.sidecar = with_source("folder");
  counts.mirror = count_or_zero(
      db, fmt::format("SELECT COUNT(*) FROM albums a WHERE {} AND a.cover_art_url IS NOT NULL AND TRIM(a.cover_art_url) != '' "
                      "AND NOT EXISTS (SELECT 1 FROM artwork aw WHERE aw.id = a.artwork_id AND aw.source IN ('embedded', 'folder'))",
                      kHasPresentTrack));
  counts.all = count_or_zero(db, fmt::format("SELECT COUNT(*) FROM albums a WHERE {}", kHasPresentTrack));
  return counts;
}

Result<std::int64_t> count_enrichment_only_covers(sqlite::Database& db) {
  return db.query_one<std::int64_t>(fmt::format("SELECT COUNT(*) FROM albums WHERE {}", kEnrichmentOnlyAlbums));
}

Result<std::int64_t> clear_enrichment_only_covers(sqlite::Database& db) {
  return db.execute(fmt::format("UPDATE albums SET cover_art_url = NULL, enrichment_attempted_at = NULL, "
                                "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE {}",
                                kEnrichmentOnlyAlbums));
}

Result<std::optional<std::string>> artwork_hash_for_thumb_key(sqlite::Database& db, std::string_view thumb_key) {
  return db.query_optional<std::string>(
      "SELECT aw.hash FROM albums a INNER JOIN artwork aw ON aw.id = a.artwork_id "
      "WHERE a.cover_art_thumb_hash = ?1 LIMIT 1",
      std::string(thumb_key));
}

Result<std::optional<std::string>> artwork_hash_for_artwork_id_text(sqlite::Database& db, std::string_view id_text) {
  return db.query_optional<std::string>("SELECT hash FROM artwork WHERE CAST(id AS TEXT) = ?1 LIMIT 1",
                                        std::string(id_text));
}

Result<std::optional<std::string>> artwork_hash_for_album_id_text(sqlite::Database& db, std::string_view id_text) {
  return db.query_optional<std::string>(
      "SELECT aw.hash FROM albums a INNER JOIN artwork aw ON aw.id = a.artwork_id "
      "WHERE a.artwork_id IS NOT NULL AND CAST(a.id AS TEXT) = ?1 LIMIT 1",
      std::string(id_text));
}

Result<std::optional<std::string>> artwork_hash_for_album_stable_id(sqlite::Database& db, std::string_view stable_id) {
  return db.query_optional<std::string>(
      "SELECT aw.hash FROM stable_ids s INNER JOIN albums a ON a.id = s.row_id "
      "INNER JOIN artwork aw ON aw.id = a.artwork_id WHERE s.entity_type = 'album' AND s.stable_id = ?1 LIMIT 1",
      std::string(stable_id));
}

Result<std::optional<std::string>> thumb_key_for_artwork_hash(sqlite::Database& db, std::string_view artwork_hash) {
  return db.query_optional<std::string>(
      "SELECT a.cover_art_thumb_hash FROM albums a INNER JOIN artwork aw ON aw.id = a.artwork_id "
      "WHERE aw.hash = ?1 AND a.cover_art_thumb_hash IS NOT NULL AND LENGTH(a.cover_art_thumb_hash) = 16 LIMIT 1",
      std::string(artwork_hash));
}

Result<std::int64_t> count_albums_with_thumb_key(sqlite::Database& db, std::string_view thumb_key) {
  return db.query_one<std::int64_t>("SELECT COUNT(*) FROM albums WHERE cover_art_thumb_hash = ?1", std::string(thumb_key));
}

Status clear_album_thumb_key(sqlite::Database& db, std::string_view thumb_key) {
  return only_status(db.execute(
      "UPDATE albums SET cover_art_thumb_hash = NULL, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') "
      "WHERE cover_art_thumb_hash = ?1",
      std::string(thumb_key)));
}

}  // namespace corvane::local::album_cover_rows
