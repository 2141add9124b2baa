#include "corvane-local/scanner/enrichment_queue.hpp"

#include <chrono>
#include <limits>
#include <vector>

#include "lib/sqlite/sqlite.hpp"
#include "corvane-local/clock_text.hpp"
#include "corvane-local/jobs/reclaim.hpp"
#include "corvane-local/scanner/compilations.hpp"

namespace corvane::local::scanner::enrichment_queue {
namespace {

std::uint32_t clamp_count(std::int64_t n) {
  if (n <= 0) return 0;
  if (n > std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(n);
}

Status insert_job(sqlite::Database& db, const std::string& reference, std::string_view job_type,
                  std::string_view now) {
  auto inserted = db.execute(
      "INSERT OR IGNORE INTO scan_jobs(file_path, job_type, status, created_at, updated_at) "
      "VALUES (?1, ?2, 'pending', ?3, ?3)",
      reference, job_type, now);
  if (!inserted) return std::move(inserted).error();
  return {};
}

constexpr std::string_view kEnrichmentTypes =
    "('enrich_artist', 'enrich_album', 'enrich_artist_wiki', 'enrich_album_art', 'enrich_album_qobuz')";

// An album's pending enrichment jobs, found through the enrichment jobs' unique index: the
// unary plus keeps the planner off the index of every open job, which grows with the library.
std::string pending_album_enrichment_condition() {
  return "WHERE job_type IN " + std::string(kEnrichmentTypes) + " AND +status = 'pending' AND file_path = ?1";
}

}  // namespace

std::string album_reference(std::int64_t album_id) {
  return "enrich:album:" + std::to_string(album_id);
}
std::string artist_reference(std::int64_t artist_id) {
  return "enrich:artist:" + std::to_string(artist_id);
}

Result<bool> album_still_needs_enrichment(sqlite::Database& db, std::int64_t album_id) {
  return db.query_one<bool>(
      "SELECT musicbrainz_release_id IS NULL AND enrichment_attempted_at IS NULL "
      "AND enrichment_terminal_reason IS NULL FROM albums WHERE id = ?1",
      album_id);
}

Result<bool> artist_still_needs_enrichment(sqlite::Database& db, std::int64_t artist_id) {
  return db.query_one<bool>(
      "SELECT musicbrainz_id IS NULL AND enrichment_attempted_at IS NULL "
      "AND enrichment_terminal_reason IS NULL FROM artists WHERE id = ?1",
      artist_id);
}

Status enqueue_survivor_artist_enrichment(sqlite::Database& db, std::int64_t artist_id,
                                          std::string_view now) {
  auto name = db.query_optional<std::optional<std::string>>("SELECT name FROM artists WHERE id = ?1",
                                                             artist_id);
  if (!name) return std::move(name).error();
  const std::string artist_name = name->has_value() ? (*name)->value_or("") : "";
  // The catch-all compilation artist is never matched like a real one.
  if (compilations::is_various_artists(artist_name)) return {};
  auto needs = artist_still_needs_enrichment(db, artist_id);
  if (!needs) return std::move(needs).error();
  if (!*needs) return {};
  return insert_job(db, artist_reference(artist_id), "enrich_artist", now);
}

Status enqueue_survivor_album_enrichment(sqlite::Database& db, std::int64_t album_id,
                                         std::string_view now) {
  auto artist = db.query_one<std::optional<std::int64_t>>(
      "SELECT album_artist_id FROM albums WHERE id = ?1", album_id);
  if (!artist) return std::move(artist).error();
  auto needs = album_still_needs_enrichment(db, album_id);
  if (!needs) return std::move(needs).error();
  if (*needs) {
    if (auto queued = insert_job(db, album_reference(album_id), "enrich_album", now); !queued) {
      return queued;
    }
  }
  if (!*artist) return {};
  return enqueue_survivor_artist_enrichment(db, **artist, now);
}

Result<std::int64_t> count_pending_enrichment_for_album(sqlite::Database& db,
                                                        std::int64_t album_id) {
  return db.query_one<std::int64_t>("SELECT COUNT(*) FROM scan_jobs " + pending_album_enrichment_condition(),
                                    album_reference(album_id));
}

Result<std::uint32_t> purge_pending_enrichment_for_album(sqlite::Database& db,
                                                         std::int64_t album_id) {
  auto deleted = db.execute("DELETE FROM scan_jobs " + pending_album_enrichment_condition(),
                            album_reference(album_id));
  if (!deleted) return std::move(deleted).error();
  return clamp_count(*deleted);
}

Result<std::uint32_t> purge_orphan_pending_enrichment_jobs(sqlite::Database& db) {
  auto albums = db.execute(
      "DELETE FROM scan_jobs WHERE status = 'pending' AND file_path GLOB 'enrich:album:*' "
      "AND NOT EXISTS (SELECT 1 FROM albums a WHERE a.id = CAST(substr(scan_jobs.file_path, 14) "
      "AS INTEGER))");
  if (!albums) return std::move(albums).error();
  auto artists = db.execute(
      "DELETE FROM scan_jobs WHERE status = 'pending' AND file_path GLOB 'enrich:artist:*' "
      "AND NOT EXISTS (SELECT 1 FROM artists r WHERE r.id = CAST(substr(scan_jobs.file_path, 15) "
      "AS INTEGER))");
  if (!artists) return std::move(artists).error();
  return clamp_count(*albums + *artists);
}

namespace {

constexpr std::int64_t kHistoricalFailureBudget = 3;
constexpr std::string_view kHistoricalReason = "historical enrichment failures (upgrade repair)";

void add_one(std::uint32_t& counter) {
  if (counter != std::numeric_limits<std::uint32_t>::max()) ++counter;
}

Result<std::vector<std::int64_t>> query_ids(sqlite::Database& db, const std::string& sql, std::int64_t bound) {
  auto statement = db.prepare(sql);
  if (!statement) return std::move(statement).error();
  if (auto b = statement->bind_all(bound); !b) return std::move(b).error();
  std::vector<std::int64_t> ids;
  while (true) {
    auto row = statement->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    ids.push_back(statement->get<std::int64_t>(0));
  }
  return ids;
}

Result<std::vector<std::int64_t>> query_ids(sqlite::Database& db, const std::string& sql) {
  auto statement = db.prepare(sql);
  if (!statement) return std::move(statement).error();
  std::vector<std::int64_t> ids;
  while (true) {
    auto row = statement->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    ids.push_back(statement->get<std::int64_t>(0));
  }
  return ids;
}

}  // namespace

Result<std::uint32_t> reclaim_stale_running_enrichment_jobs(sqlite::Database& db) {
  const std::string now = catalogue_now_text();
  const std::string cutoff = catalogue_time_text(time::SystemTime(std::chrono::system_clock::now() - jobs::kClaimLease));
  auto changed = db.execute("UPDATE scan_jobs SET status = 'pending', updated_at = ?1, worker_id = NULL "
                            "WHERE status = 'running' AND job_type IN " + std::string(kEnrichmentTypes) +
                                " AND updated_at < ?2",
                            now, cutoff);
  if (!changed) return std::move(changed).error();
  return clamp_count(*changed);
}

Result<std::uint32_t> repair_historical_enrichment_failure_budget(sqlite::Database& db) {
  const std::string now = catalogue_now_text();
  std::uint32_t given_up = 0;
  struct Kind {
    std::string_view table;
    std::string_view id_column;
    std::string_view pattern;
    int prefix_length;
    std::string (*reference)(std::int64_t);
  };
  const Kind kinds[] = {{"albums", "musicbrainz_release_id", "enrich:album:*", 14, &album_reference},
                        {"artists", "musicbrainz_id", "enrich:artist:*", 15, &artist_reference}};
  for (const Kind& kind : kinds) {
    const std::string sql = "SELECT e.id FROM " + std::string(kind.table) + " e JOIN (SELECT CAST(substr(file_path, " +
                            std::to_string(kind.prefix_length) +
                            ") AS INTEGER) AS entity_id FROM scan_jobs WHERE status = 'complete' AND job_type IN " +
                            std::string(kEnrichmentTypes) + " AND file_path GLOB '" + std::string(kind.pattern) +
                            "' GROUP BY file_path HAVING COUNT(*) >= ?1) j ON j.entity_id = e.id WHERE e." +
                            std::string(kind.id_column) + " IS NULL AND e.enrichment_terminal_reason IS NULL";
    auto ids = query_ids(db, sql, kHistoricalFailureBudget);
    if (!ids) return std::move(ids).error();
    for (std::int64_t id : *ids) {
      auto marked = db.execute("UPDATE " + std::string(kind.table) +
                                   " SET enrichment_failure_count = ?1, enrichment_terminal_reason = ?2, "
                                   "enrichment_attempted_at = ?3, updated_at = ?3 WHERE id = ?4 AND "
                                   "enrichment_terminal_reason IS NULL",
                               kHistoricalFailureBudget, kHistoricalReason, now, id);
      if (!marked) return std::move(marked).error();
      auto purged = db.execute("DELETE FROM scan_jobs WHERE status = 'pending' AND file_path = ?1", kind.reference(id));
      if (!purged) return std::move(purged).error();
      add_one(given_up);
    }
  }
  return given_up;
}

Result<std::uint32_t> requeue_incomplete_enrichment_jobs(sqlite::Database& db) {
  const std::string now = catalogue_now_text();
  std::uint32_t gained = 0;
  auto albums = query_ids(db,
                          "SELECT id FROM albums WHERE musicbrainz_release_id IS NULL AND enrichment_attempted_at IS "
                          "NULL AND enrichment_terminal_reason IS NULL ORDER BY id");
  if (!albums) return std::move(albums).error();
  for (std::int64_t album : *albums) {
    auto before = count_pending_enrichment_for_album(db, album);
    if (auto queued = enqueue_survivor_album_enrichment(db, album, now); !queued) return std::move(queued).error();
    auto after = count_pending_enrichment_for_album(db, album);
    if (after.value_or(0) > before.value_or(0)) add_one(gained);
  }
  auto artists = query_ids(
      db,
      "SELECT r.id FROM artists r WHERE r.musicbrainz_id IS NULL AND r.enrichment_attempted_at IS NULL AND "
      "r.enrichment_terminal_reason IS NULL AND NOT EXISTS (SELECT 1 FROM albums a WHERE a.album_artist_id = r.id "
      "AND a.musicbrainz_release_id IS NULL AND a.enrichment_attempted_at IS NULL AND "
      "a.enrichment_terminal_reason IS NULL) ORDER BY r.id");
  if (!artists) return std::move(artists).error();
  constexpr std::string_view kCount = "SELECT COUNT(*) FROM scan_jobs WHERE status = 'pending' AND file_path = ?1";
  for (std::int64_t artist : *artists) {
    const std::string reference = artist_reference(artist);
    auto before = db.query_one<std::int64_t>(kCount, reference);
    if (!before) return std::move(before).error();
    auto needs = artist_still_needs_enrichment(db, artist);
    if (!needs || !*needs) continue;
    if (auto inserted = insert_job(db, reference, "enrich_artist", now); !inserted) return std::move(inserted).error();
    auto after = db.query_one<std::int64_t>(kCount, reference);
    if (!after) return std::move(after).error();
    if (*after > *before) add_one(gained);
  }
  return gained;
}

Result<std::uint32_t> retry_all_terminal_enrichment_failures(sqlite::Database& db) {
  const std::string now = catalogue_now_text();
  struct Kind {
    std::string_view table;
    std::string (*reference)(std::int64_t);
  };
  const Kind kinds[] = {{"albums", &album_reference}, {"artists", &artist_reference}};
  for (const Kind& kind : kinds) {
    auto ids = query_ids(db, "SELECT id FROM " + std::string(kind.table) + " WHERE enrichment_terminal_reason IS NOT NULL");
    if (!ids) return std::move(ids).error();
    auto cleared = db.execute("UPDATE " + std::string(kind.table) +
                                  " SET enrichment_failure_count = 0, enrichment_terminal_reason = NULL, "
                                  "enrichment_attempted_at = NULL, updated_at = ?1 WHERE enrichment_terminal_reason IS NOT NULL",
                              now);
    if (!cleared) return std::move(cleared).error();
    for (std::int64_t id : *ids) {
      auto dropped = db.execute("DELETE FROM scan_jobs WHERE status = 'complete' AND file_path = ?1 AND job_type IN " +
                                    std::string(kEnrichmentTypes),
                                kind.reference(id));
      if (!dropped) return std::move(dropped).error();
    }
  }
  return requeue_incomplete_enrichment_jobs(db);
}

}  // namespace corvane::local::scanner::enrichment_queue
