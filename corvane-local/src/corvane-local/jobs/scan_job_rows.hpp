#pragma once
// The scan job rows a catalogue edit clears with a file.

#include <cstdint>

#include "common/result.hpp"

namespace corvane::sqlite {
class Database;
}

namespace corvane::local::jobs {

// Returns the rows deleted.
Result<std::int64_t> delete_scan_jobs_of_file(sqlite::Database& db, std::int64_t file_id);

}  // namespace corvane::local::jobs
