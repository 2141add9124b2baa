#pragma once
// The skip rows a catalogue edit clears with a file, and the counts of unresolved skips.

#include <cstdint>

#include "common/result.hpp"

namespace corvane::sqlite {
class Database;
}

namespace corvane::local::scan_skips {

// Skips recorded under the file's absolute path or its path key; returns the rows deleted.
Result<std::int64_t> delete_skips_of_file(sqlite::Database& db, std::int64_t file_id);
Result<std::int64_t> count_unresolved_skips(sqlite::Database& db);
Result<std::int64_t> count_unresolved_tag_error_skips(sqlite::Database& db);

}  // namespace corvane::local::scan_skips
