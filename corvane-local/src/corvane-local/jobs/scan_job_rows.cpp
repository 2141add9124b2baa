#include "corvane-local/jobs/scan_job_rows.hpp"

#include "corvane-local/db/counted_reads.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::local::jobs {
namespace {

constexpr std::string_view kRetryableEnrichmentJobsSql =
    "SELECT COUNT(*) FROM scan_jobs sj\n"
    "WHERE sj.status = 'pending'\n"
    "AND sj.job_type IN (\n"
    "'enrich_artist', 'enrich_album',\n"
    "'enrich_artist_wiki', 'enrich_album_art', 'enrich_album_qobuz'\n"
    ")\n"
    "AND (\n"
    "(sj.file_path GLOB 'enrich:album:*' AND EXISTS (\n"
    "SELECT 1 FROM albums a\n"
    "WHERE a.id = CAST(substr(sj.file_path, 14) AS INTEGER)\n"
    "AND a.enrichment_terminal_reason IS NULL\n"
    "))\n"
    "OR (sj.file_path GLOB 'enrich:artist:*' AND EXISTS (\n"
    "SELECT 1 FROM artists ar\n"
    "WHERE ar.id = CAST(substr(sj.file_path, 15) AS INTEGER)\n"
    "AND ar.enrichment_terminal_reason IS NULL\n"
    "))\n"
    ")";
constexpr std::string_view kRunningEnrichmentJobsSql =
    "SELECT COUNT(*) FROM scan_jobs\n"
    "WHERE status = 'running'\n"
    "AND job_type IN (\n"
    "'enrich_artist', 'enrich_album',\n"
    "'enrich_artist_wiki', 'enrich_album_art', 'enrich_album_qobuz'\n"
    ")";

}  // namespace

Result<std::int64_t> delete_scan_jobs_of_file(sqlite::Database& db, std::int64_t file_id) {
  return db.execute("DELETE FROM scan_jobs WHERE file_id = ?1", file_id);
}

Result<std::int64_t> count_retryable_enrichment_jobs(sqlite::Database& db) {
  return sql::count_rows(db, kRetryableEnrichmentJobsSql);
}

Result<std::int64_t> count_running_enrichment_jobs(sqlite::Database& db) {
  return sql::count_rows(db, kRunningEnrichmentJobsSql);
}

}  // namespace corvane::local::jobs
