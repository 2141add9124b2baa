#pragma once
// Scan jobs looked up and given back by the file they work on.

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace corvane::sqlite {
class Database;
}

namespace corvane::local::jobs {

// Running jobs of these files whose last update is before `claimed_before` go back to pending
// with a new claim token; returns the rows changed. Times are catalogue time texts.
Result<std::int64_t> requeue_stale_running_jobs_of_files(sqlite::Database& db, const std::vector<std::int64_t>& file_ids,
                                                         const std::string& now, const std::string& claimed_before);

}  // namespace corvane::local::jobs
