#pragma once
// Removing what the scanner marked missing: tracks, files, and the skips they leave open.

#include <cstdint>
#include <string_view>

#include "common/result.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::local::missing_rows {

// Tracks marked missing or on a missing file; returns the rows deleted.
Result<std::int64_t> delete_missing_tracks(sqlite::Database& db);
// Open not_found skips and skips of missing files are resolved at `resolved_at`; returns the count.
Result<std::int64_t> resolve_missing_file_skips(sqlite::Database& db, std::string_view resolved_at);
Result<std::int64_t> delete_missing_files(sqlite::Database& db);

}  // namespace corvane::local::missing_rows
