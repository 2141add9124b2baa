#include "corvane-local/jobs/jobs_by_file.hpp"

#include "lib/sqlite/sqlite.hpp"

namespace corvane::local::jobs {

Result<std::int64_t> requeue_stale_running_jobs_of_files(sqlite::Database& db, const std::vector<std::int64_t>& file_ids,
                                                         const std::string& now, const std::string& claimed_before) {
  // The ids go in as one JSON array: one parameter however many files the album has.
  std::string ids = "[";
  for (std::size_t i = 0; i < file_ids.size(); ++i) ids += (i ? "," : "") + std::to_string(file_ids[i]);
  ids += "]";
  return db.execute(
      "UPDATE scan_jobs SET status = 'pending', updated_at = ?1, worker_id = NULL, claim_token = claim_token + 1 "
      "WHERE status = 'running' AND updated_at < ?2 AND file_id IN (SELECT value FROM json_each(?3))",
      now, claimed_before, ids);
}

}  // namespace corvane::local::jobs
