#include "corvane-local/jobs/enrichment_job_rows.hpp"

namespace corvane::local::jobs {
namespace {

constexpr std::string_view kNextPendingEnrichmentJob =
    "SELECT id, job_type, file_path FROM scan_jobs WHERE status = 'pending' AND job_type IN ( 'enrich_artist', "
    "'enrich_album', 'enrich_artist_wiki', 'enrich_album_art', 'enrich_album_qobuz' ) ORDER BY CASE job_type WHEN "
    "'enrich_artist' THEN 0 WHEN 'enrich_album' THEN 0 WHEN 'enrich_album_qobuz' THEN 1 WHEN 'enrich_artist_wiki' "
    "THEN 2 WHEN 'enrich_album_art' THEN 3 ELSE 9 END, id LIMIT 1";
constexpr std::string_view kRetryablePendingEnrichmentJobs =
    "SELECT COUNT(*) FROM scan_jobs sj WHERE sj.status = 'pending' AND sj.job_type IN ( 'enrich_artist', "
    "'enrich_album', 'enrich_artist_wiki', 'enrich_album_art', 'enrich_album_qobuz' ) AND ( (sj.file_path GLOB "
    "'enrich:album:*' AND EXISTS ( SELECT 1 FROM albums a WHERE a.id = CAST(substr(sj.file_path, 14) AS INTEGER) AND "
    "a.enrichment_terminal_reason IS NULL )) OR (sj.file_path GLOB 'enrich:artist:*' AND EXISTS ( SELECT 1 FROM "
    "artists ar WHERE ar.id = CAST(substr(sj.file_path, 15) AS INTEGER) AND ar.enrichment_terminal_reason IS NULL )) )";
constexpr std::string_view kRunningEnrichmentJobs =
    "SELECT COUNT(*) FROM scan_jobs WHERE status = 'running' AND job_type IN ( 'enrich_artist', 'enrich_album', "
    "'enrich_artist_wiki', 'enrich_album_art', 'enrich_album_qobuz' )";

}  // namespace

Result<std::optional<PendingEnrichmentJob>> next_pending_enrichment_job(sqlite::Database& db) {
  auto statement = db.prepare(kNextPendingEnrichmentJob);
  if (!statement) return std::move(statement).error();
  auto row = statement->step();
  if (!row) return std::move(row).error();
  if (!*row) return std::optional<PendingEnrichmentJob>();
  PendingEnrichmentJob job;
  if (auto read = statement->read_all(job.id, job.job_type, job.file_path); !read) {
    return std::move(read).error();
  }
  (void)statement->reset();
  return std::optional<PendingEnrichmentJob>(std::move(job));
}

Result<std::int64_t> mark_enrichment_job_running(sqlite::Database& db, std::int64_t job_id, std::string_view now) {
  return db.execute("UPDATE scan_jobs SET status = 'running', updated_at = ?2 WHERE id = ?1 AND status = 'pending'",
                    job_id, now);
}

Status mark_enrichment_job_complete(sqlite::Database& db, std::int64_t job_id, std::string_view now) {
  auto done = db.execute("UPDATE scan_jobs SET status = 'complete', updated_at = ?2 WHERE id = ?1", job_id, now);
  if (!done) return std::move(done).error();
  return {};
}

Status insert_pending_enrichment_job(sqlite::Database& db, std::string_view entity_key, std::string_view job_type,
                                     std::string_view now) {
  auto inserted = db.execute(
      "INSERT OR IGNORE INTO scan_jobs (file_path, job_type, status, created_at, updated_at) VALUES (?1, ?3, "
      "'pending', ?2, ?2)",
      entity_key, now, job_type);
  if (!inserted) return std::move(inserted).error();
  return {};
}

Status delete_pending_enrichment_jobs_for_entity(sqlite::Database& db, std::string_view entity_key) {
  auto purged = db.execute("DELETE FROM scan_jobs WHERE status = 'pending' AND file_path = ?1", entity_key);
  if (!purged) return std::move(purged).error();
  return {};
}

Result<std::int64_t> count_retryable_pending_enrichment_jobs(sqlite::Database& db) {
  return db.query_one<std::int64_t>(kRetryablePendingEnrichmentJobs);
}

Result<std::int64_t> count_running_enrichment_jobs(sqlite::Database& db) {
  return db.query_one<std::int64_t>(kRunningEnrichmentJobs);
}

}  // namespace corvane::local::jobs
