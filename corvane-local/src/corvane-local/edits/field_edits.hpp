#pragma once
// Single-field edits a user makes to a track or an album, and the artist an edit names.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::local::field_edits {

// The artist row with exactly this name, made (sort name lower-cased) when there is none.
Result<std::int64_t> find_or_insert_artist(sqlite::Database& db, const std::string& name);

struct TrackFieldEdits {
  std::optional<std::string> title{};  // sets sort_title too
  std::optional<std::int64_t> track_number{};
  std::optional<std::int64_t> disc_number{};
  std::optional<std::int64_t> year{};
  std::optional<std::string> lyrics{};
  std::optional<std::string> lyrics_source{};
};
// Sets the given fields and marks the track user-edited; returns the rows changed (0: no such
// track). At least one field must be given.
Result<std::int64_t> update_track_fields(sqlite::Database& db, std::int64_t track_id, const TrackFieldEdits& edits);

Status set_album_disc_count(sqlite::Database& db, std::int64_t album_id, std::int64_t disc_count);
// The album's own genre column; leaves updated_at and user_edited alone.
Status set_album_genre_column(sqlite::Database& db, std::int64_t album_id, std::string_view genre);
Status set_album_enrichment_attempted_at(sqlite::Database& db, std::int64_t album_id, std::string_view attempted_at);

}  // namespace corvane::local::field_edits
