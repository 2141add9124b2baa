#pragma once
// The small writes on album and artist rows that materialising a track and the sweeps share:
// artists by name, an album's metadata refresh and recount, the album count of a folder and
// the queueing of outside-source enrichment. All run on the caller's connection, inside
// whatever transaction it has open, and return the first database error unchanged.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "corvane-local/scanner/tags/track_tags.hpp"

namespace corvane::local::scanner::tags {

// Trims the name; an existing artist of that exact name keeps its id and creation time.
Result<std::int64_t> upsert_artist(sqlite::Database& db, std::string_view name, std::string_view now);

// A value the file lacks never erases a stored one; a user-edited album keeps its year and
// dates but still takes the new sort title.
Status update_album_metadata(sqlite::Database& db, std::int64_t album_id, std::string_view album_title,
                             const TrackTags& tags, std::string_view now);

// Counts the album's present tracks and its highest disc number.
Status recompute_album_counts(sqlite::Database& db, std::int64_t album_id, std::string_view now);

// Distinct albums of the folder's tracks, whatever their status.
Result<std::uint32_t> count_albums_for_folder(sqlite::Database& db, std::int64_t folder_id);

// Queues "enrich_artist" (never for a various-artists name) and "enrich_album" while they still
// need enrichment; a key already queued stays one row.
Status enqueue_enrichment_jobs(sqlite::Database& db, std::int64_t artist_id, std::int64_t album_id,
                               std::string_view now);
// Its two halves.
Status enqueue_artist_enrichment_job(sqlite::Database& db, std::int64_t artist_id, std::string_view now);
Status enqueue_album_enrichment_job(sqlite::Database& db, std::int64_t album_id, std::string_view now);
// Whether each half would queue its job, and the key (file_path) the job is queued under.
Result<bool> artist_needs_enrichment_job(sqlite::Database& db, std::int64_t artist_id);
Result<bool> album_needs_enrichment_job(sqlite::Database& db, std::int64_t album_id);
std::string artist_enrichment_key(std::int64_t artist_id);
std::string album_enrichment_key(std::int64_t album_id);

}  // namespace corvane::local::scanner::tags
