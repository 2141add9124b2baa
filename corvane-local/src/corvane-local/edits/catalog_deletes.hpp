#pragma once
// Row deletions of the catalogue edits: an album's tracks and links, a source's files, and the
// albums and artists nothing references any more, with their stable ids. Each returns the
// number of rows it deleted and runs on the caller's connection, inside the caller's
// transaction when it holds one.

#include <cstdint>

#include "common/result.hpp"

namespace corvane::sqlite {
class Database;
}

namespace corvane::local::catalog_deletes {

Result<std::int64_t> delete_track_artists_of_album(sqlite::Database& db, std::int64_t album_row_id);
Result<std::int64_t> delete_track_stable_ids_of_album(sqlite::Database& db, std::int64_t album_row_id);
Result<std::int64_t> delete_tracks_of_album(sqlite::Database& db, std::int64_t album_row_id);
Result<std::int64_t> delete_album_row(sqlite::Database& db, std::int64_t album_row_id);

Result<std::int64_t> delete_track_artists_of_file(sqlite::Database& db, std::int64_t file_id);
Result<std::int64_t> delete_tracks_of_file(sqlite::Database& db, std::int64_t file_id);
Result<std::int64_t> delete_file_row(sqlite::Database& db, std::int64_t file_id);

// Albums without a track row.
Result<std::int64_t> delete_orphan_album_stable_ids(sqlite::Database& db);
Result<std::int64_t> delete_orphan_albums(sqlite::Database& db);
// Artists that are no album's album artist and, when `track_credits_exist` (the track_artists
// table is there), credited on no track.
Result<std::int64_t> delete_orphan_artist_stable_ids(sqlite::Database& db, bool track_credits_exist);
Result<std::int64_t> delete_orphan_artists(sqlite::Database& db, bool track_credits_exist);

}  // namespace corvane::local::catalog_deletes
