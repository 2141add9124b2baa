#pragma once
// Counts and totals over the catalogue's albums, artists and tracks for the library statistics.

#include <cstdint>

#include "common/result.hpp"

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
// Whole seconds over every track row's duration.
Result<std::int64_t> total_track_seconds(sqlite::Database& db);
// The sizes of the files behind every track row.
Result<std::int64_t> total_track_size_bytes(sqlite::Database& db);

}  // namespace corvane::local::catalog_counts
