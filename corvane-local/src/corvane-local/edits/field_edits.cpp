#include "corvane-local/edits/field_edits.hpp"

#include "lib/icu/unicode_text.hpp"

namespace corvane::local::field_edits {
namespace {

constexpr std::string_view kFieldEditNow = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";

Status changed_to_status(Result<std::int64_t> changed) {
  if (!changed) return std::move(changed).error();
  return {};
}

}  // namespace

Result<std::int64_t> find_or_insert_artist(sqlite::Database& db, const std::string& name) {
  auto found = db.query_optional<std::int64_t>("SELECT id FROM artists WHERE name = ?1", name);
  if (!found) return std::move(found).error();
  if (*found) return **found;
  auto inserted = db.execute("INSERT INTO artists(name, sort_name) VALUES (?1, ?2)", name, icu::to_lower(name));
  if (!inserted) return std::move(inserted).error();
  return db.last_insert_rowid();
}

Result<std::int64_t> update_track_fields(sqlite::Database& db, std::int64_t track_id, const TrackFieldEdits& edits) {
  std::string sets;
  if (edits.title) sets += "sort_title = ?, title = ?, ";
  if (edits.track_number) sets += "track_number = ?, ";
  if (edits.disc_number) sets += "disc_number = ?, ";
  if (edits.year) sets += "year = ?, ";
  if (edits.lyrics) sets += "lyrics = ?, ";
  if (edits.lyrics_source) sets += "lyrics_source = ?, ";
  auto statement =
      db.prepare("UPDATE tracks SET " + sets + "user_edited = 1, updated_at = " + std::string(kFieldEditNow) + " WHERE id = ?");
  if (!statement) return std::move(statement).error();
  int index = 0;
  Status bound;
  auto bind = [&](const auto& value) {
    if (bound) bound = statement->bind(++index, value);
  };
  if (edits.title) {
    bind(icu::to_lower(*edits.title));
    bind(*edits.title);
  }
  if (edits.track_number) bind(*edits.track_number);
  if (edits.disc_number) bind(*edits.disc_number);
  if (edits.year) bind(*edits.year);
  if (edits.lyrics) bind(*edits.lyrics);
  if (edits.lyrics_source) bind(*edits.lyrics_source);
  bind(track_id);
  if (!bound) return std::move(bound).error();
  if (auto ran = statement->run(); !ran) return std::move(ran).error();
  return db.changes();
}

Status set_album_disc_count(sqlite::Database& db, std::int64_t album_id, std::int64_t disc_count) {
  return changed_to_status(db.execute(
      "UPDATE albums SET disc_count = ?1, user_edited = 1, updated_at = " + std::string(kFieldEditNow) + " WHERE id = ?2",
      disc_count, album_id));
}

Status set_album_genre_column(sqlite::Database& db, std::int64_t album_id, std::string_view genre) {
  return changed_to_status(db.execute("UPDATE albums SET genre = ?1 WHERE id = ?2", std::string(genre), album_id));
}

Status set_album_enrichment_attempted_at(sqlite::Database& db, std::int64_t album_id, std::string_view attempted_at) {
  return changed_to_status(db.execute("UPDATE albums SET enrichment_attempted_at = ?1, updated_at = " +
                                          std::string(kFieldEditNow) + " WHERE id = ?2",
                                      std::string(attempted_at), album_id));
}

}  // namespace corvane::local::field_edits
