#pragma once
// Claiming and completing many jobs at once on a connection the caller already holds (and may
// hold a transaction on): the drain's writer claims its workers' next jobs and completes their
// finished ones inside the transaction it commits their results in.

#include <cstddef>
#include <cstdint>
#include <optional>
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

// The claim's log lines, once the claim is committed.
void log_read_tags_claims(const std::vector<ClaimedJob>& claimed);

}  // namespace corvane::local::jobs
