#include "corvane-local/scanner/tags/album_rows.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "corvane-local/scanner/compilations.hpp"
#include "corvane-local/scanner/tags/normalize.hpp"

namespace corvane::local::scanner::tags {

Result<std::int64_t> upsert_artist(sqlite::Database& db, std::string_view name, std::string_view now) {
  const std::string trimmed = clean(name).value_or(std::string());
  auto written = db.execute(
      "INSERT INTO artists(name, sort_name, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?3) "
      "ON CONFLICT(name) DO UPDATE SET sort_name = excluded.sort_name, updated_at = excluded.updated_at",
      trimmed, sort_name(trimmed), now);
  if (!written) return std::move(written).error();
  return db.query_one<std::int64_t>("SELECT id FROM artists WHERE name = ?1", trimmed);
}

Status update_album_metadata(sqlite::Database& db, std::int64_t album_id, std::string_view album_title,
                             const TrackTags& tags, std::string_view now) {
  auto updated = db.execute(
      "UPDATE albums SET "
      "sort_title = ?2, "
      "year = CASE WHEN user_edited = 1 THEN year ELSE COALESCE(?3, year) END, "
      "date = CASE WHEN user_edited = 1 THEN date ELSE COALESCE(?4, date) END, "
      "release_date = CASE WHEN user_edited = 1 THEN release_date ELSE COALESCE(?5, release_date) END, "
      "musicbrainz_release_id = COALESCE(?6, musicbrainz_release_id), "
      "musicbrainz_release_group_id = COALESCE(?7, musicbrainz_release_group_id), "
      "replaygain_album_gain = COALESCE(?8, replaygain_album_gain), "
      "replaygain_album_peak = COALESCE(?9, replaygain_album_peak), "
      "updated_at = ?10 "
      "WHERE id = ?1",
      album_id, resolve_album_sort_title(tags, album_title), album_year_from_tags(tags),
      album_display_date(tags), tags.original_date, tags.musicbrainz_release_id,
      tags.musicbrainz_release_group_id, tags.replaygain_album_gain, tags.replaygain_album_peak, now);
  if (!updated) return std::move(updated).error();
  return {};
}

Status recompute_album_counts(sqlite::Database& db, std::int64_t album_id, std::string_view now) {
  auto statement =
      db.prepare("SELECT COUNT(*), MAX(disc_number) FROM tracks WHERE album_id = ?1 AND status = 'present'");
  if (!statement) return std::move(statement).error();
  if (auto bound = statement->bind_all(album_id); !bound) return bound;
  auto has_row = statement->step();
  if (!has_row) return std::move(has_row).error();
  const std::int64_t track_count = *has_row ? statement->get<std::int64_t>(0) : 0;
  const std::optional<std::int64_t> disc_count =
      *has_row ? statement->get<std::optional<std::int64_t>>(1) : std::nullopt;
  auto updated = db.execute("UPDATE albums SET track_count = ?2, disc_count = ?3, updated_at = ?4 WHERE id = ?1",
                            album_id, track_count, disc_count, now);
  if (!updated) return std::move(updated).error();
  return {};
}

Result<std::uint32_t> count_albums_for_folder(sqlite::Database& db, std::int64_t folder_id) {
  auto count = db.query_one<std::int64_t>(
      "SELECT COUNT(DISTINCT t.album_id) "
      "FROM tracks t "
      "INNER JOIN files f ON f.id = t.file_id "
      "WHERE f.folder_id = ?1",
      folder_id);
  if (!count) return std::move(count).error();
  return static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(*count, 0, std::numeric_limits<std::uint32_t>::max()));
}

Result<bool> artist_needs_enrichment_job(sqlite::Database& db, std::int64_t artist_id) {
  auto name = db.query_optional<std::optional<std::string>>("SELECT name FROM artists WHERE id = ?1", artist_id);
  if (!name) return std::move(name).error();
  const std::optional<std::string> artist_name = name->value_or(std::nullopt);
  if (artist_name && compilations::is_various_artists(*artist_name)) return false;
  return db.query_one<bool>(
      "SELECT musicbrainz_id IS NULL "
      "AND enrichment_attempted_at IS NULL "
      "AND enrichment_terminal_reason IS NULL "
      "FROM artists WHERE id = ?1",
      artist_id);
}

Result<bool> album_needs_enrichment_job(sqlite::Database& db, std::int64_t album_id) {
  return db.query_one<bool>(
      "SELECT musicbrainz_release_id IS NULL "
      "AND enrichment_attempted_at IS NULL "
      "AND enrichment_terminal_reason IS NULL "
      "FROM albums WHERE id = ?1",
      album_id);
}

std::string artist_enrichment_key(std::int64_t artist_id) { return "enrich:artist:" + std::to_string(artist_id); }

std::string album_enrichment_key(std::int64_t album_id) { return "enrich:album:" + std::to_string(album_id); }

Status enqueue_artist_enrichment_job(sqlite::Database& db, std::int64_t artist_id, std::string_view now) {
  auto needs = artist_needs_enrichment_job(db, artist_id);
  if (!needs) return std::move(needs).error();
  if (!*needs) return {};
  auto queued = db.execute(
      "INSERT OR IGNORE INTO scan_jobs(file_path, job_type, status, created_at, updated_at) "
      "VALUES (?1, 'enrich_artist', 'pending', ?2, ?2)",
      artist_enrichment_key(artist_id), now);
  if (!queued) return std::move(queued).error();
  return {};
}

Status enqueue_album_enrichment_job(sqlite::Database& db, std::int64_t album_id, std::string_view now) {
  auto needs = album_needs_enrichment_job(db, album_id);
  if (!needs) return std::move(needs).error();
  if (!*needs) return {};
  auto queued = db.execute(
      "INSERT OR IGNORE INTO scan_jobs(file_path, job_type, status, created_at, updated_at) "
      "VALUES (?1, 'enrich_album', 'pending', ?2, ?2)",
      album_enrichment_key(album_id), now);
  if (!queued) return std::move(queued).error();
  return {};
}

Status enqueue_enrichment_jobs(sqlite::Database& db, std::int64_t artist_id, std::int64_t album_id,
                               std::string_view now) {
  if (auto artist = enqueue_artist_enrichment_job(db, artist_id, now); !artist) return artist;
  return enqueue_album_enrichment_job(db, album_id, now);
}

}  // namespace corvane::local::scanner::tags
