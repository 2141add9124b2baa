#include "corvane-local/jobs/jobs_by_file.hpp"

#include "lib/sqlite/sqlite.hpp"

namespace corvane::local::jobs {

Result<std::vector<std::int64_t>> pending_read_tags_file_ids(sqlite::Database& db) {
  auto statement = db.prepare(
      "SELECT DISTINCT file_id FROM scan_jobs WHERE job_type = 'read_tags' AND status = 'pending' "
      "AND file_id IS NOT NULL ORDER BY file_id");
  if (!statement) return std::move(statement).error();
  std::vector<std::int64_t> ids;
  while (true) {
    auto has_row = statement->step();
    if (!has_row) return std::move(has_row).error();
    if (!*has_row) return ids;
    auto id = statement->read<std::int64_t>(0);
    if (!id) return std::move(id).error();
    ids.push_back(*id);
  }
}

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
