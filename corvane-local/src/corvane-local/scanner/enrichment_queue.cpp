#include "corvane-local/scanner/enrichment_queue.hpp"

#include <limits>

#include "lib/sqlite/sqlite.hpp"
#include "corvane-local/scanner/compilations.hpp"

namespace corvane::local::scanner::enrichment_queue {
namespace {

std::uint32_t clamp_count(std::int64_t n) {
  if (n <= 0) return 0;
  if (n > std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(n);
}

Status insert_job(sqlite::Database& db, const std::string& reference, std::string_view job_type,
                  std::string_view now) {
  auto inserted = db.execute(
      "INSERT OR IGNORE INTO scan_jobs(file_path, job_type, status, created_at, updated_at) "
      "VALUES (?1, ?2, 'pending', ?3, ?3)",
      reference, job_type, now);
  if (!inserted) return std::move(inserted).error();
  return {};
}

}  // namespace

std::string album_reference(std::int64_t album_id) {
  return "enrich:album:" + std::to_string(album_id);
}
std::string artist_reference(std::int64_t artist_id) {
  return "enrich:artist:" + std::to_string(artist_id);
}

Result<bool> album_still_needs_enrichment(sqlite::Database& db, std::int64_t album_id) {
  return db.query_one<bool>(
      "SELECT musicbrainz_release_id IS NULL AND enrichment_attempted_at IS NULL "
      "AND enrichment_terminal_reason IS NULL FROM albums WHERE id = ?1",
      album_id);
}

Result<bool> artist_still_needs_enrichment(sqlite::Database& db, std::int64_t artist_id) {
  return db.query_one<bool>(
      "SELECT musicbrainz_id IS NULL AND enrichment_attempted_at IS NULL "
      "AND enrichment_terminal_reason IS NULL FROM artists WHERE id = ?1",
      artist_id);
}

Status enqueue_survivor_artist_enrichment(sqlite::Database& db, std::int64_t artist_id,
                                          std::string_view now) {
  auto name = db.query_optional<std::optional<std::string>>("SELECT name FROM artists WHERE id = ?1",
                                                             artist_id);
  if (!name) return std::move(name).error();
  const std::string artist_name = name->has_value() ? (*name)->value_or("") : "";
  // The catch-all compilation artist is never matched like a real one.
  if (compilations::is_various_artists(artist_name)) return {};
  auto needs = artist_still_needs_enrichment(db, artist_id);
  if (!needs) return std::move(needs).error();
  if (!*needs) return {};
  return insert_job(db, artist_reference(artist_id), "enrich_artist", now);
}

Status enqueue_survivor_album_enrichment(sqlite::Database& db, std::int64_t album_id,
                                         std::string_view now) {
  auto artist = db.query_one<std::optional<std::int64_t>>(
      "SELECT album_artist_id FROM albums WHERE id = ?1", album_id);
  if (!artist) return std::move(artist).error();
  auto needs = album_still_needs_enrichment(db, album_id);
  if (!needs) return std::move(needs).error();
  if (*needs) {
    if (auto queued = insert_job(db, album_reference(album_id), "enrich_album", now); !queued) {
      return queued;
    }
  }
  if (!*artist) return {};
  return enqueue_survivor_artist_enrichment(db, **artist, now);
}

Result<std::int64_t> count_pending_enrichment_for_album(sqlite::Database& db,
                                                        std::int64_t album_id) {
  return db.query_one<std::int64_t>(
      "SELECT COUNT(*) FROM scan_jobs WHERE status = 'pending' AND file_path = ?1",
      album_reference(album_id));
}

Result<std::uint32_t> purge_pending_enrichment_for_album(sqlite::Database& db,
                                                         std::int64_t album_id) {
  auto deleted = db.execute("DELETE FROM scan_jobs WHERE status = 'pending' AND file_path = ?1",
                            album_reference(album_id));
  if (!deleted) return std::move(deleted).error();
  return clamp_count(*deleted);
}

Result<std::uint32_t> purge_orphan_pending_enrichment_jobs(sqlite::Database& db) {
  auto albums = db.execute(
      "DELETE FROM scan_jobs WHERE status = 'pending' AND file_path GLOB 'enrich:album:*' "
      "AND NOT EXISTS (SELECT 1 FROM albums a WHERE a.id = CAST(substr(scan_jobs.file_path, 14) "
      "AS INTEGER))");
  if (!albums) return std::move(albums).error();
  auto artists = db.execute(
      "DELETE FROM scan_jobs WHERE status = 'pending' AND file_path GLOB 'enrich:artist:*' "
      "AND NOT EXISTS (SELECT 1 FROM artists r WHERE r.id = CAST(substr(scan_jobs.file_path, 15) "
      "AS INTEGER))");
  if (!artists) return std::move(artists).error();
  return clamp_count(*albums + *artists);
}

}  // namespace corvane::local::scanner::enrichment_queue
