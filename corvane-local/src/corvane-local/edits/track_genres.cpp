#include "corvane-local/edits/track_genres.hpp"

#include "lib/sqlite/sqlite.hpp"

namespace corvane::local::track_genres {

Result<std::int64_t> clear_track_genres(sqlite::Database& db, std::int64_t track_id) {
  return db.execute("DELETE FROM track_genres WHERE track_id = ?1", track_id);
}

Result<std::int64_t> insert_genre_name(sqlite::Database& db, std::string_view name) {
  return db.execute("INSERT OR IGNORE INTO genres(name) VALUES (?1)", name);
}

Result<std::int64_t> genre_id_by_name(sqlite::Database& db, std::string_view name) {
  return db.query_one<std::int64_t>("SELECT id FROM genres WHERE name = ?1", name);
}

Result<std::int64_t> link_track_genre(sqlite::Database& db, std::int64_t track_id, std::int64_t genre_id) {
  return db.execute("INSERT OR IGNORE INTO track_genres(track_id, genre_id) VALUES (?1, ?2)", track_id, genre_id);
}

}  // namespace corvane::local::track_genres
