#pragma once
// Claiming and completing many jobs at once on a connection the caller already holds (and may
// hold a transaction on): the drain's writer claims its workers' next jobs and completes their
// finished ones inside the transaction it commits their results in.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "corvane-local/jobs/job.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::local::jobs {

// Marks up to `max_jobs` pending read-tags jobs of the folders (none: of every folder) running
// for `worker_id`, oldest first, each with a new claim token; returns them in id order.
Result<std::vector<ClaimedJob>> claim_read_tags_jobs_on_connection(
    sqlite::Database& db, const std::optional<std::vector<std::int64_t>>& folder_ids,
    std::optional<std::int64_t> worker_id, std::size_t max_jobs);

// Completes the jobs still held by the given claims, a few statements for all of them; a job
// no longer held by its claim is left alone, as by a completion one job at a time.
Status complete_jobs_on_connection(sqlite::Database& db, const std::vector<const ClaimedJob*>& jobs);

// Jobs completed in a block ahead of their results, inside the write transaction this thread
// holds: while one lives, completing one of them again (same job, same claim) finds it done
// without running a statement, just as the statement would have found it.
class CompletedAhead {
 public:
  explicit CompletedAhead(const std::vector<const ClaimedJob*>& jobs);
  ~CompletedAhead();
  CompletedAhead(const CompletedAhead&) = delete;
  CompletedAhead& operator=(const CompletedAhead&) = delete;
  static bool covers(const ClaimedJob& job);

 private:
  std::vector<std::pair<std::int64_t, std::int64_t>> claims_;  // (job id, claim token), sorted
  const CompletedAhead* outer_;
};

// The claim's log lines, once the claim is committed.
void log_read_tags_claims(const std::vector<ClaimedJob>& claimed);

}  // namespace corvane::local::jobs
