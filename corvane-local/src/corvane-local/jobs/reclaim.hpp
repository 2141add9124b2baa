#pragma once
// Jobs left running by a process that ended without giving them back.

#include <chrono>
#include <cstdint>

#include "common/result.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::local::jobs {

// No live claim is older than this: a claimed job's read, its acknowledgement and the waits for
// the write connection all end well within it.
inline constexpr std::chrono::minutes kClaimLease{10};

// Puts running jobs back to pending when the engine opens: every one when no other engine has
// the catalogue open (their claimers have all ended), else only those claimed longer ago than
// the lease. Emits "reclaimed orphaned running jobs" when it changed rows.
Result<std::int64_t> reclaim_abandoned_running_jobs(sqlite::Database& db, bool claimers_all_ended);

}  // namespace corvane::local::jobs
