#pragma once
// The enrichment jobs' rows in scan_jobs: the next one to claim, its state changes, the counts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::local::jobs {

struct PendingEnrichmentJob {
  std::int64_t id = 0;
  std::string job_type;
  std::optional<std::string> file_path;
};

// The pending enrichment job that runs first (identification, then the catalogue match, the
// wiki and the cover art), or none.
Result<std::optional<PendingEnrichmentJob>> next_pending_enrichment_job(sqlite::Database& db);
// Sets a pending job running; the rows changed (0 when another worker took it first).
Result<std::int64_t> mark_enrichment_job_running(sqlite::Database& db, std::int64_t job_id, std::string_view now);
Status mark_enrichment_job_complete(sqlite::Database& db, std::int64_t job_id, std::string_view now);
// Queues `job_type` for the entity `entity_key` unless that job is already queued.
Status insert_pending_enrichment_job(sqlite::Database& db, std::string_view entity_key, std::string_view job_type,
                                     std::string_view now);
Status delete_pending_enrichment_jobs_for_entity(sqlite::Database& db, std::string_view entity_key);

// Pending enrichment jobs whose album or artist has not been given up on.
Result<std::int64_t> count_retryable_pending_enrichment_jobs(sqlite::Database& db);
Result<std::int64_t> count_running_enrichment_jobs(sqlite::Database& db);

}  // namespace corvane::local::jobs
