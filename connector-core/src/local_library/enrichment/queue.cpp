#include "corvane-local/catalog/enrichment_rows.hpp"
#include "corvane-local/jobs/enrichment_job_rows.hpp"
#include "local_library/enrichment/enrichment.hpp"
#include "local_library/writes/bounded_writer.hpp"

namespace corvane::local_library::enrichment {
namespace {

Status insert_pending(sqlite::Database& db, const std::string& key, std::string_view job_type, const std::string& now) {
  auto inserted = local::jobs::insert_pending_enrichment_job(db, key, job_type, now);
  if (!inserted) return Error("enqueue " + std::string(job_type) + ": " + inserted.error().message);
  return {};
}

}  // namespace

Status enqueue_phase2_album_jobs(local_core_adapter::LocalCoreHandle& core, std::int64_t album_id) {
  auto db = bounded_writer::open_db(core);
  if (!db) return std::move(db).error();
  auto has_release = local::enrichment_rows::album_has_musicbrainz_release_id(*db, album_id);
  if (!has_release || !*has_release) return {};
  auto local_art = album_has_local_art(*db, album_id);
  if (!local_art) return std::move(local_art).error();
  const std::string now = now_iso();
  const std::string key = entity_key(AlbumEntity{album_id});
  if (auto queued = insert_pending(*db, key, "enrich_album_qobuz", now); !queued) return queued;
  if (*local_art) return {};
  return insert_pending(*db, key, "enrich_album_art", now);
}

Status enqueue_phase2_artist_wiki(local_core_adapter::LocalCoreHandle& core, std::int64_t artist_id) {
  auto db = bounded_writer::open_db(core);
  if (!db) return std::move(db).error();
  auto has_id = local::enrichment_rows::artist_has_musicbrainz_id(*db, artist_id);
  if (!has_id || !*has_id) return {};
  return insert_pending(*db, entity_key(ArtistEntity{artist_id}), "enrich_artist_wiki", now_iso());
}

QueueCounts count_pending_enrichment_jobs(local_core_adapter::LocalCoreHandle& core) {
  QueueCounts counts;
  auto db = bounded_writer::open_db(core);
  if (!db) return counts;
  counts.retryable_pending = local::jobs::count_retryable_pending_enrichment_jobs(*db).value_or(0);
  counts.running = local::jobs::count_running_enrichment_jobs(*db).value_or(0);
  return counts;
}

}  // namespace corvane::local_library::enrichment
