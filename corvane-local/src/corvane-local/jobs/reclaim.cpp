#include "corvane-local/jobs/reclaim.hpp"

#include "common/time.hpp"
#include "common/tracing.hpp"
#include "corvane-local/clock_text.hpp"

namespace corvane::local::jobs {

Result<std::int64_t> reclaim_abandoned_running_jobs(sqlite::Database& db, bool claimers_all_ended) {
  const std::string now = catalogue_now_text();
  Result<std::int64_t> changed = Error("");
  if (claimers_all_ended) {
    changed = db.execute(
        "UPDATE scan_jobs SET status = 'pending', updated_at = ?1, worker_id = NULL, "
        "claim_token = claim_token + 1 WHERE status = 'running'",
        now);
  } else {
    const std::string cutoff =
        catalogue_time_text(time::SystemTime(std::chrono::system_clock::now() - kClaimLease));
    changed = db.execute(
        "UPDATE scan_jobs SET status = 'pending', updated_at = ?1, worker_id = NULL, "
        "claim_token = claim_token + 1 WHERE status = 'running' AND updated_at < ?2",
        now, cutoff);
  }
  if (!changed) return changed;
  if (*changed > 0) {
    tracing::emit(tracing::Level::Warn, "corvane_local::jobs", "reclaimed orphaned running jobs",
                  {{"count", *changed}});
  }
  return changed;
}

}  // namespace corvane::local::jobs
