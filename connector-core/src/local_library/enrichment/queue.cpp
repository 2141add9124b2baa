#include "local_library/bounded_writer.hpp"
#include "local_library/enrichment/enrichment.hpp"

namespace corvane::local_library::enrichment {
namespace {

constexpr std::string_view kRetryablePending =
    "SELECT COUNT(*) FROM scan_jobs sj WHERE sj.status = 'pending' AND sj.job_type IN ( 'enrich_artist', "
    "'enrich_album', 'enrich_artist_wiki', 'enrich_album_art', 'enrich_album_qobuz' ) AND ( (sj.file_path GLOB "
    "'enrich:album:*' AND EXISTS ( SELECT 1 FROM albums a WHERE a.id = CAST(substr(sj.file_path, 14) AS INTEGER) AND "
    "a.enrichment_terminal_reason IS NULL )) OR (sj.file_path GLOB 'enrich:artist:*' AND EXISTS ( SELECT 1 FROM "
    "artists ar WHERE ar.id = CAST(substr(sj.file_path, 15) AS INTEGER) AND ar.enrichment_terminal_reason IS NULL )) )";
constexpr std::string_view kRunning =
    "SELECT COUNT(*) FROM scan_jobs WHERE status = 'running' AND job_type IN ( 'enrich_artist', 'enrich_album', "
    "'enrich_artist_wiki', 'enrich_album_art', 'enrich_album_qobuz' )";

Status insert_pending(sqlite::Database& db, const std::string& key, std::string_view job_type, const std::string& now) {
  auto inserted = db.execute(
      "INSERT OR IGNORE INTO scan_jobs (file_path, job_type, status, created_at, updated_at) VALUES (?1, '" +
          std::string(job_type) + "', 'pending', ?2, ?2)",
      key, now);
  if (!inserted) return Error("enqueue " + std::string(job_type) + ": " + inserted.error().message);
  return {};
}

}  // namespace

Status enqueue_phase2_album_jobs(std::int64_t album_id) {
  auto db = bounded_writer::open_db();
  if (!db) return std::move(db).error();
  auto has_release = db->query_optional<bool>(
      "SELECT musicbrainz_release_id IS NOT NULL AND musicbrainz_release_id != '' FROM albums WHERE id = ?1", album_id);
  if (!has_release || !has_release->value_or(false)) return {};
  auto local_art = album_has_local_art(*db, album_id);
  if (!local_art) return std::move(local_art).error();
  const std::string now = now_iso();
  const std::string key = entity_key(AlbumEntity{album_id});
  if (auto queued = insert_pending(*db, key, "enrich_album_qobuz", now); !queued) return queued;
  if (*local_art) return {};
  return insert_pending(*db, key, "enrich_album_art", now);
}

Status enqueue_phase2_artist_wiki(std::int64_t artist_id) {
  auto db = bounded_writer::open_db();
  if (!db) return std::move(db).error();
  auto has_id = db->query_optional<bool>(
      "SELECT musicbrainz_id IS NOT NULL AND musicbrainz_id != '' FROM artists WHERE id = ?1", artist_id);
  if (!has_id || !has_id->value_or(false)) return {};
  return insert_pending(*db, entity_key(ArtistEntity{artist_id}), "enrich_artist_wiki", now_iso());
}

QueueCounts count_pending_enrichment_jobs() {
  QueueCounts counts;
  auto db = bounded_writer::open_db();
  if (!db) return counts;
  counts.retryable_pending = db->query_one<std::int64_t>(kRetryablePending).value_or(0);
  counts.running = db->query_one<std::int64_t>(kRunning).value_or(0);
  return counts;
}

}  // namespace corvane::local_library::enrichment
