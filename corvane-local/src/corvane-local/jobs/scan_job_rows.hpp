#pragma once
// The scan job rows a catalogue edit clears with a file, and the counts of enrichment jobs the
// statistics report.

#include <cstdint>

#include "common/result.hpp"

namespace corvane::sqlite {
class Database;
}

namespace corvane::local::jobs {

// Returns the rows deleted.
Result<std::int64_t> delete_scan_jobs_of_file(sqlite::Database& db, std::int64_t file_id);
// Pending enrichment jobs whose album or artist has no terminal enrichment failure.
Result<std::int64_t> count_retryable_enrichment_jobs(sqlite::Database& db);
Result<std::int64_t> count_running_enrichment_jobs(sqlite::Database& db);

}  // namespace corvane::local::jobs
