#pragma once
// The enrichment jobs that album merges keep in order: the survivor of a merge is queued
// again, the albums a merge deletes lose their pending jobs, and jobs whose album or artist is
// gone are dropped. Jobs are `scan_jobs` rows whose `file_path` names the entity
// ("enrich:album:" or "enrich:artist:" and the row id).

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace corvane::sqlite {
class Database;
}

namespace corvane::local::scanner::enrichment_queue {

std::string album_reference(std::int64_t album_id);
std::string artist_reference(std::int64_t artist_id);

// No MusicBrainz id, never attempted, not given up. A missing row is an error.
Result<bool> album_still_needs_enrichment(sqlite::Database& db, std::int64_t album_id);
Result<bool> artist_still_needs_enrichment(sqlite::Database& db, std::int64_t artist_id);

// Queues the album (and its album artist, unless that is a various-artists name) while they
// still need enrichment; an entity that already has a job of the type keeps that one row.
Status enqueue_survivor_album_enrichment(sqlite::Database& db, std::int64_t album_id,
                                         std::string_view now);
Status enqueue_survivor_artist_enrichment(sqlite::Database& db, std::int64_t artist_id,
                                          std::string_view now);

Result<std::int64_t> count_pending_enrichment_for_album(sqlite::Database& db,
                                                        std::int64_t album_id);
// Only 'pending' rows go; running, complete and failed ones stay.
Result<std::uint32_t> purge_pending_enrichment_for_album(sqlite::Database& db,
                                                         std::int64_t album_id);
Result<std::uint32_t> purge_orphan_pending_enrichment_jobs(sqlite::Database& db);

// Start-up upkeep. Running enrichment jobs go back to pending only when their claim is older
// than the job lease: a claim that young may belong to the other program's live worker (the
// engine's opening already gave back every claim of ended processes).
Result<std::uint32_t> reclaim_stale_running_enrichment_jobs(sqlite::Database& db);
// Albums and artists named by three or more completed jobs without a match are given up.
Result<std::uint32_t> repair_historical_enrichment_failure_budget(sqlite::Database& db);
// Every album and artist that still needs enrichment and has no job gets one.
Result<std::uint32_t> requeue_incomplete_enrichment_jobs(sqlite::Database& db);
// Clears every terminal mark (failure count, reason, attempt time), then re-queues. The finished
// job rows of the cleared entities go too: one row per kind and entity may exist, so a finished
// row would keep the new job out.
Result<std::uint32_t> retry_all_terminal_enrichment_failures(sqlite::Database& db);

}  // namespace corvane::local::scanner::enrichment_queue
