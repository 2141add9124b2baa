#include "corvane-local/jobs/scan_job_rows.hpp"

#include "lib/sqlite/sqlite.hpp"

namespace corvane::local::jobs {

Result<std::int64_t> delete_scan_jobs_of_file(sqlite::Database& db, std::int64_t file_id) {
  return db.execute("DELETE FROM scan_jobs WHERE file_id = ?1", file_id);
}

}  // namespace corvane::local::jobs
