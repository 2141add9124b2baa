#include "corvane-local/edits/catalog_deletes.hpp"

#include <string>
#include <string_view>

#include "lib/sqlite/sqlite.hpp"

namespace corvane::local::catalog_deletes {
namespace {

constexpr std::string_view kOrphanAlbumCondition =
    "id NOT IN (SELECT DISTINCT album_id FROM tracks WHERE album_id IS NOT NULL)";

std::string orphan_artist_condition(bool track_credits_exist) {
  std::string condition = "id NOT IN (SELECT DISTINCT album_artist_id FROM albums WHERE album_artist_id IS NOT NULL)";
  if (track_credits_exist) {
    condition += " AND id NOT IN (SELECT DISTINCT artist_id FROM track_artists WHERE artist_id IS NOT NULL)";
  }
  return condition;
}

}  // namespace

Result<std::int64_t> delete_track_artists_of_album(sqlite::Database& db, std::int64_t album_row_id) {
  return db.execute("DELETE FROM track_artists WHERE track_id IN (SELECT id FROM tracks WHERE album_id = ?1)",
                    album_row_id);
}

Result<std::int64_t> delete_track_stable_ids_of_album(sqlite::Database& db, std::int64_t album_row_id) {
  return db.execute(
      "DELETE FROM stable_ids WHERE entity_type = 'track' AND row_id IN (SELECT id FROM tracks WHERE album_id = ?1)",
      album_row_id);
}

Result<std::int64_t> delete_tracks_of_album(sqlite::Database& db, std::int64_t album_row_id) {
  return db.execute("DELETE FROM tracks WHERE album_id = ?1", album_row_id);
}

Result<std::int64_t> delete_album_row(sqlite::Database& db, std::int64_t album_row_id) {
  return db.execute("DELETE FROM albums WHERE id = ?1", album_row_id);
}

Result<std::int64_t> delete_track_artists_of_file(sqlite::Database& db, std::int64_t file_id) {
  return db.execute("DELETE FROM track_artists WHERE track_id IN (SELECT id FROM tracks WHERE file_id = ?1)", file_id);
}

Result<std::int64_t> delete_tracks_of_file(sqlite::Database& db, std::int64_t file_id) {
  return db.execute("DELETE FROM tracks WHERE file_id = ?1", file_id);
}

Result<std::int64_t> delete_file_row(sqlite::Database& db, std::int64_t file_id) {
  return db.execute("DELETE FROM files WHERE id = ?1", file_id);
}

Result<std::int64_t> delete_orphan_album_stable_ids(sqlite::Database& db) {
  return db.execute("DELETE FROM stable_ids WHERE entity_type = 'album' AND row_id IN (SELECT id FROM albums WHERE " +
                    std::string(kOrphanAlbumCondition) + ")");
}

Result<std::int64_t> delete_orphan_albums(sqlite::Database& db) {
  return db.execute("DELETE FROM albums WHERE " + std::string(kOrphanAlbumCondition));
}

Result<std::int64_t> delete_orphan_artist_stable_ids(sqlite::Database& db, bool track_credits_exist) {
  return db.execute("DELETE FROM stable_ids WHERE entity_type = 'artist' AND row_id IN (SELECT id FROM artists WHERE " +
                    orphan_artist_condition(track_credits_exist) + ")");
}

Result<std::int64_t> delete_orphan_artists(sqlite::Database& db, bool track_credits_exist) {
  return db.execute("DELETE FROM artists WHERE " + orphan_artist_condition(track_credits_exist));
}

}  // namespace corvane::local::catalog_deletes
