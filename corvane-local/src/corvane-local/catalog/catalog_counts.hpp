#pragma once
// Counts over the catalogue for health checks, snapshots and diagnostics. Errors are the
// database's, unprefixed.

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace corvane::sqlite {
class Database;
}

namespace corvane::local::catalog {

Result<std::int64_t> count_enabled_folders(sqlite::Database& db);
Result<std::int64_t> count_all_albums(sqlite::Database& db);
Result<std::int64_t> count_all_artists(sqlite::Database& db);
// Albums with at least one present track, and their distinct album artists.
Result<std::int64_t> count_albums_with_present_tracks(sqlite::Database& db);
Result<std::int64_t> count_album_artists_with_present_tracks(sqlite::Database& db);
Result<std::int64_t> count_present_tracks(sqlite::Database& db);
// Present files whose absolute path starts with `prefix` (compared as bytes).
Result<std::int64_t> count_present_files_with_prefix(sqlite::Database& db, const std::string& prefix);
Result<std::optional<std::int64_t>> count_complete_scan_runs(sqlite::Database& db);
// Folders skipped by each folder's latest scan run, summed over the runs left incomplete.
Result<std::optional<std::int64_t>> count_dirs_skipped_by_incomplete_latest_runs(sqlite::Database& db);
// Whether a present file has this path key or absolute path.
Result<bool> is_present_file(sqlite::Database& db, const std::string& path_key, const std::string& absolute_path);

}  // namespace corvane::local::catalog
