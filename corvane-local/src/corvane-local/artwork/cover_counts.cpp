#include "corvane-local/artwork/cover_counts.hpp"

#include <string>

#include "corvane-local/db/counted_reads.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::local::artwork::cover_counts {
namespace {

constexpr std::string_view kAlbumHasTrack = "EXISTS (SELECT 1 FROM tracks t WHERE t.album_id = a.id)";
constexpr std::string_view kAlbumHasCover =
    "(a.artwork_id IS NOT NULL OR (a.cover_art_url IS NOT NULL AND TRIM(a.cover_art_url) != ''))";

}  // namespace

Result<std::int64_t> count_artwork_rows(sqlite::Database& db, std::int64_t artwork_id) {
  return db.query_one<std::int64_t>("SELECT COUNT(*) FROM artwork WHERE id = ?1", artwork_id);
}

Result<std::int64_t> count_albums_with_artwork_source(sqlite::Database& db, ArtworkSource source) {
  const std::string_view source_test =
      source == ArtworkSource::Embedded ? "aw.source = 'embedded' AND " : "aw.source = 'folder' AND ";
  return sql::count_rows(db, "SELECT COUNT(*) FROM albums a\nJOIN artwork aw ON aw.id = a.artwork_id\nWHERE " +
                                 std::string(source_test) + std::string(kAlbumHasTrack));
}

Result<std::int64_t> count_albums_with_online_cover_only(sqlite::Database& db) {
  return sql::count_rows(
      db, "SELECT COUNT(*) FROM albums a\nWHERE " + std::string(kAlbumHasTrack) +
              "\nAND (a.artwork_id IS NULL OR NOT EXISTS (\nSELECT 1 FROM artwork aw\nWHERE aw.id = a.artwork_id\n"
              "AND aw.source IN ('embedded', 'folder')\n))\nAND a.cover_art_url IS NOT NULL AND TRIM(a.cover_art_url) != ''");
}

Result<std::int64_t> count_albums_with_cover(sqlite::Database& db) {
  return sql::count_rows(db, "SELECT COUNT(*) FROM albums a\nWHERE " + std::string(kAlbumHasTrack) + " AND " +
                                 std::string(kAlbumHasCover));
}

Result<std::int64_t> count_albums_with_cover_thumb(sqlite::Database& db) {
  return sql::count_rows(db, "SELECT COUNT(*) FROM albums a\nWHERE " + std::string(kAlbumHasTrack) + "\nAND " +
                                 std::string(kAlbumHasCover) +
                                 "\nAND a.cover_art_thumb_hash IS NOT NULL\nAND TRIM(a.cover_art_thumb_hash) != ''");
}

Result<std::int64_t> count_albums_with_thumb_hash(sqlite::Database& db, std::string_view thumb_hash) {
  return db.query_one<std::int64_t>(
      "SELECT COUNT(*) FROM albums a\nWHERE " + std::string(kAlbumHasTrack) + "\nAND a.cover_art_thumb_hash = ?1",
      thumb_hash);
}

Result<std::int64_t> count_albums_with_overridden_cover(sqlite::Database& db) {
  return sql::count_rows(
      db, "SELECT COUNT(*) FROM albums a\nWHERE " + std::string(kAlbumHasTrack) +
              "\nAND a.cover_art_url IS NOT NULL AND TRIM(a.cover_art_url) != ''\nAND a.artwork_id IS NOT NULL\n"
              "AND EXISTS (\nSELECT 1 FROM artwork aw\nWHERE aw.id = a.artwork_id\nAND aw.source IN ('embedded', 'folder')\n)");
}

}  // namespace corvane::local::artwork::cover_counts
