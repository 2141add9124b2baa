#pragma once
// The genre rows and the track-to-genre links an album's genre edit replaces.

#include <cstdint>
#include <string_view>

#include "common/result.hpp"

namespace corvane::sqlite {
class Database;
}

namespace corvane::local::track_genres {

// Each returns the rows changed.
Result<std::int64_t> clear_track_genres(sqlite::Database& db, std::int64_t track_id);
// Adds the genre unless a row with that name exists.
Result<std::int64_t> insert_genre_name(sqlite::Database& db, std::string_view name);
Result<std::int64_t> genre_id_by_name(sqlite::Database& db, std::string_view name);
// Links the track to the genre unless it is linked already.
Result<std::int64_t> link_track_genre(sqlite::Database& db, std::int64_t track_id, std::int64_t genre_id);

}  // namespace corvane::local::track_genres
