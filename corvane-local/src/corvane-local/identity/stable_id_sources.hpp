#pragma once
// The catalogue rows stable ids are derived from: albums with their artist's name and identity
// key, artists by name, tracks by their place on the album. Reads are lenient: a value of an
// unexpected type reads as its default, so one odd row never stops an id pass.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace corvane::sqlite {
class Database;
}

namespace corvane::local::stable_ids {

struct AlbumIdentityRow {
  std::int64_t id = 0;
  std::string album_artist_name;
  std::string title;
  std::optional<std::int64_t> year;
  std::string identity_key;
};

struct ArtistNameRow {
  std::int64_t id = 0;
  std::string name;
};

struct TrackPlaceRow {
  std::int64_t id = 0;
  std::optional<std::int64_t> album_id;
  std::optional<std::int64_t> disc_number;
  std::optional<std::int64_t> track_number;
  std::string title;
};

enum class RowCoverage { all_rows, rows_without_stable_id };

// The caller's words for a failure while preparing, on the first step, or on a later step;
// each prefixes the database's error.
struct RowReadTexts {
  std::string_view prepare, first_step, later_step;
};

Result<std::vector<AlbumIdentityRow>> read_album_identities(sqlite::Database& db, RowCoverage coverage,
                                                            const RowReadTexts& texts);
Result<std::vector<ArtistNameRow>> read_artist_names(sqlite::Database& db, RowCoverage coverage,
                                                     const RowReadTexts& texts);
Result<std::vector<TrackPlaceRow>> read_track_places(sqlite::Database& db, RowCoverage coverage,
                                                     const RowReadTexts& texts);

}  // namespace corvane::local::stable_ids
