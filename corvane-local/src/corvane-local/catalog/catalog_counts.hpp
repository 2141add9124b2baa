#pragma once
// Counts and totals over the catalogue, for the library statistics, health checks, snapshots
// and diagnostics. Errors are the database's, unprefixed.

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "corvane-local/db/staged_rows.hpp"

namespace corvane::sqlite {
class Database;
}

namespace corvane::local::catalog_counts {

// Albums with at least one track row.
Result<std::int64_t> count_albums_with_tracks(sqlite::Database& db);
// Album artists of such albums and, when `track_credits_exist` (the track_artists table is
// there), artists credited on a track.
Result<std::int64_t> count_artists_with_tracks(sqlite::Database& db, bool track_credits_exist);
Result<std::int64_t> count_tracks(sqlite::Database& db);
Result<std::int64_t> count_albums(sqlite::Database& db);
Result<std::int64_t> count_artists(sqlite::Database& db);
// Albums whose stored track count is zero or that have no track row.
Result<std::int64_t> count_albums_without_present_tracks(sqlite::Database& db);
// Albums with a track row whose enrichment ended for good.
Result<std::int64_t> count_enrichment_terminal_albums(sqlite::Database& db);
// Albums shown on the album wall (see album_wall_reads::kCanonicalAlbumCondition).
Result<std::int64_t> count_canonical_albums(sqlite::Database& db);

struct FormatCount {
  std::string format;  // upper-cased, "UNKNOWN" when the track names none
  std::int64_t count = 0;
};
// Track rows per format, most first. A row whose columns cannot be read holds its error and the
// read goes on; a failure to compile or step stops it.
sql::StagedRows<Result<FormatCount>> count_tracks_by_format(sqlite::Database& db);
// Whole seconds over every track row's duration.
Result<std::int64_t> total_track_seconds(sqlite::Database& db);
// The sizes of the files behind every track row.
Result<std::int64_t> total_track_size_bytes(sqlite::Database& db);


Result<std::int64_t> count_enabled_folders(sqlite::Database& db);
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

}  // namespace corvane::local::catalog_counts
