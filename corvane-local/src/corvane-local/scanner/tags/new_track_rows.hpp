#pragma once
// Track rows for files that have none yet, written a block of rows per statement. The
// full-text index behind the tracks table writes what it gathered at every statement of the
// transaction that follows a change, so one statement per row cost one index write per row.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "corvane-local/scanner/tags/track_tags.hpp"

namespace corvane::local::scanner::tags {

struct NewTrackRow {
  std::int64_t file_id = 0;
  const TrackTags* tags = nullptr;
  std::string title;
  std::int64_t album_id = 0;
  std::string now;
};

// Inserts the rows in their order, as "present" tracks, with the ids SQLite would give them
// (ids grow with the order). Every file must be without a track row and listed once. Returns
// the new track ids in the rows' order.
Result<std::vector<std::int64_t>> insert_new_track_rows(sqlite::Database& db, const std::vector<NewTrackRow>& rows);

// The other rows of files written together, each kind a block per statement in the order one
// file after another would write them.

struct ArtistRow {
  std::string name;  // trimmed, listed once
  std::string now;
};
// Upserts the artists as one upsert each would (an existing name keeps its id and creation time,
// a new one gets the next id); returns each name's id.
Result<std::unordered_map<std::string, std::int64_t>> upsert_artist_rows(sqlite::Database& db,
                                                                         const std::vector<ArtistRow>& rows);

struct NewAlbumRow {
  const TrackTags* tags = nullptr;
  std::string title;
  std::int64_t artist_id = 0;
  std::string identity_key;  // listed once
  std::string now;
  std::optional<std::int64_t> id;  // none: the next free one
};
// Inserts the albums in their order; returns each identity key's new album id.
Result<std::unordered_map<std::string, std::int64_t>> insert_new_album_rows(sqlite::Database& db,
                                                                            const std::vector<NewAlbumRow>& rows);

struct TrackArtistLink {
  std::int64_t track_id = 0;
  std::int64_t artist_id = 0;
  std::string_view role;
};
struct TrackGenreLink {
  std::int64_t track_id = 0;
  std::int64_t genre_id = 0;
};
// Removes the tracks' artist and genre links, then adds the given ones (a link listed twice stays one).
Status replace_track_links(sqlite::Database& db, const std::vector<std::int64_t>& track_ids,
                           const std::vector<TrackArtistLink>& artists, const std::vector<TrackGenreLink>& genres);

struct PresentFile {
  std::int64_t file_id = 0;
  std::string now;
};
// Marks the files present with no error, each with its own update time.
Status mark_files_present(sqlite::Database& db, const std::vector<PresentFile>& files);

// A job the files written together queue, held until all of them are planned: a file's
// "extract_artwork" job (its folder and path come from its row) or an enrichment job under its key.
struct QueuedJob {
  std::optional<std::int64_t> file_id;  // the artwork job's file
  std::string enrichment_key;           // the enrichment job's path otherwise
  std::string_view job_type;
  std::string now;
};
// The jobs in their order, a block per statement: each takes the id it would have taken queued
// on its own, and a job whose key is already queued stays one row.
Status insert_queued_jobs(sqlite::Database& db, const std::vector<QueuedJob>& jobs);

// Whether any of the files has a track row.
Result<bool> any_file_has_track(sqlite::Database& db, const std::vector<std::int64_t>& file_ids);
// The stored path of each file that has a row.
Result<std::map<std::int64_t, std::string>> stored_file_paths(sqlite::Database& db,
                                                              const std::vector<std::int64_t>& file_ids);
// The album each identity key finds, as "SELECT id FROM albums WHERE identity_key = ? LIMIT 1"
// would for each key; keys that find none are left out.
Result<std::map<std::string, std::int64_t, std::less<>>> albums_by_identity_key(sqlite::Database& db,
                                                                                const std::set<std::string, std::less<>>& keys);
// The (title, album artist) pairs that name at least one album without an identity key.
Result<std::set<std::pair<std::string, std::int64_t>>> pairs_with_keyless_albums(
    sqlite::Database& db, const std::set<std::pair<std::string, std::int64_t>>& pairs);
// The files that have artwork parked by the walk.
Result<std::set<std::int64_t>> files_with_walk_artwork(sqlite::Database& db, const std::vector<std::int64_t>& file_ids);

}  // namespace corvane::local::scanner::tags
