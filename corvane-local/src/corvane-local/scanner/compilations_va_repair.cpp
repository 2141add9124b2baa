// Albums filed under "Various Artists" that are one artist's work go back to that artist.
#include <limits>
#include <set>

#include "corvane-local/clock_text.hpp"
#include "common/tracing.hpp"
#include "corvane-local/db/migrate.hpp"
#include "corvane-local/db/sql_util.hpp"
#include "corvane-local/identity/identity.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "corvane-local/scanner/compilations.hpp"
#include "corvane-local/scanner/compilations_repair.hpp"
#include "corvane-local/scanner/dedupe.hpp"
#include "corvane-local/scanner/enrichment_queue.hpp"

namespace corvane::local::scanner::compilations {
namespace {

constexpr std::string_view kCompilationsVaRepairLibraryTarget = "corvane_local::library";

struct Candidate {
  std::int64_t id = 0;
  std::string title;
};

Status clear_various_artists_enrichment(sqlite::Database& db) {
  auto va = lookup_various_artists_id(db);
  if (!va) return std::move(va).error();
  if (!*va) return {};
  // The portrait column comes with the write-side schema overlay; older catalogues lack it.
  auto has_portrait = db::migrate::column_exists(db, "artists", "image_url");
  if (!has_portrait) return std::move(has_portrait).error();
  const std::string clear_portrait = *has_portrait ? "image_url = NULL, " : "";
  if (auto s = without_value(db.execute("UPDATE artists SET musicbrainz_id = NULL, " + clear_portrait +
                                  "enrichment_attempted_at = NULL, updated_at = ?2 WHERE id = ?1",
                              **va, catalogue_now_text()));
      !s) {
    return s;
  }
  return without_value(db.execute("DELETE FROM scan_jobs WHERE job_type = 'enrich_artist' AND file_path = ?1",
                        enrichment_queue::artist_reference(**va)));
}

Result<std::vector<Candidate>> load_va_album_rows(sqlite::Database& db, std::int64_t va,
                                                  const std::optional<std::vector<std::int64_t>>& scope) {
  std::string text =
      "SELECT id, title FROM albums WHERE album_artist_id = ?1 AND COALESCE(user_edited, 0) = 0";
  if (scope) text += " AND id IN (" + sql::placeholders(scope->size(), ", ") + ")";
  auto statement = db.prepare(text);
  if (!statement) return std::move(statement).error();
  if (auto bound = statement->bind(1, va); !bound) return std::move(bound).error();
  if (scope) {
    if (auto bound = sql::bind_ids(*statement, 1, *scope); !bound) return std::move(bound).error();
  }
  return sql::collect<Candidate>(*statement, [](const sqlite::Statement& s) -> Result<Candidate> {
    Candidate candidate;
    if (auto read = s.read_all(candidate.id, candidate.title); !read) return std::move(read).error();
    return candidate;
  });
}

Result<std::size_t> distinct_non_va_performer_count(sqlite::Database& db, std::int64_t album_id) {
  auto statement = db.prepare(
      "SELECT DISTINCT r.name FROM track_artists ta JOIN tracks t ON t.id = ta.track_id "
      "JOIN artists r ON r.id = ta.artist_id WHERE t.album_id = ?1 AND t.status = 'present' "
      "AND ta.role IN ('performer', 'featured')");
  if (!statement) return std::move(statement).error();
  if (auto bound = statement->bind_all(album_id); !bound) return std::move(bound).error();
  std::size_t count = 0;
  while (true) {
    auto has_row = statement->step();
    if (!has_row) return std::move(has_row).error();
    if (!*has_row) return count;
    if (!is_various_artists(statement->get<std::string>(0))) ++count;
  }
}

std::int64_t saturating_double(std::int64_t n) {
  return n > std::numeric_limits<std::int64_t>::max() / 2 ? std::numeric_limits<std::int64_t>::max()
                                                          : n * 2;
}

Result<std::optional<std::string>> infer_album_artist_from_track_performers(sqlite::Database& db,
                                                                           std::int64_t album_id) {
  auto total = db.query_one<std::int64_t>(
      "SELECT COUNT(*) FROM tracks WHERE album_id = ?1 AND status = 'present'", album_id);
  if (!total) return std::move(total).error();
  if (*total == 0) return std::optional<std::string>();
  auto statement = db.prepare(
      "SELECT r.name, COUNT(*) AS n FROM track_artists ta JOIN tracks t ON t.id = ta.track_id "
      "JOIN artists r ON r.id = ta.artist_id WHERE t.album_id = ?1 AND t.status = 'present' "
      "AND ta.role IN ('performer', 'featured') GROUP BY ta.artist_id ORDER BY n DESC, r.name ASC");
  if (!statement) return std::move(statement).error();
  if (auto bound = statement->bind_all(album_id); !bound) return std::move(bound).error();
  std::vector<std::pair<std::string, std::int64_t>> stats;
  while (stats.size() < 2) {
    auto has_row = statement->step();
    if (!has_row) return std::move(has_row).error();
    if (!*has_row) break;
    stats.emplace_back(statement->get<std::string>(0), statement->get<std::int64_t>(1));
  }
  if (stats.empty()) return std::optional<std::string>();
  if (stats.size() == 1) return std::optional<std::string>(stats[0].first);
  const std::int64_t top = stats[0].second;
  const std::int64_t second = stats[1].second;
  if (saturating_double(top) >= *total || top >= saturating_double(second)) {
    return std::optional<std::string>(stats[0].first);
  }
  return std::optional<std::string>();
}

// Answers whether the album was refiled (under the artist or into one of its albums).
Result<bool> reassign_album_primary_artist(sqlite::Database& db, std::int64_t album_id,
                                           const std::string& title, std::int64_t artist_id,
                                           std::string_view now) {
  auto disc = db.query_one<std::optional<std::int64_t>>(
      "SELECT MAX(disc_number) FROM tracks WHERE album_id = ?1 AND status = 'present'", album_id);
  if (!disc) return std::move(disc).error();
  auto is_dsd = identity::album_media_class_from_tracks(db, album_id);
  if (!is_dsd) return std::move(is_dsd).error();
  auto key = identity::album_identity_key_for_album(db, album_id, title, artist_id, *disc, *is_dsd);
  if (!key) return std::move(key).error();
  auto same_key =
      db.query_optional<std::int64_t>("SELECT id FROM albums WHERE identity_key = ?1 LIMIT 1", *key);
  if (!same_key) return std::move(same_key).error();
  if (*same_key) {
    if (**same_key == album_id) return false;
    if (auto s = merge_misfiled_album_into_existing(db, album_id, **same_key, now); !s) {
      return std::move(s).error();
    }
    return true;
  }
  auto same_title = db.query_optional<std::int64_t>(
      "SELECT id FROM albums WHERE title = ?1 AND album_artist_id = ?2 AND id != ?3 LIMIT 1", title,
      artist_id, album_id);
  if (!same_title) return std::move(same_title).error();
  if (*same_title) {
    if (auto s = merge_misfiled_album_into_existing(db, album_id, **same_title, now); !s) {
      return std::move(s).error();
    }
    return true;
  }
  if (auto s = without_value(db.execute("UPDATE albums SET album_artist_id = ?2, identity_key = ?3, "
                              "updated_at = ?4 WHERE id = ?1 AND COALESCE(user_edited, 0) = 0",
                              album_id, artist_id, *key, now));
      !s) {
    return std::move(s).error();
  }
  if (auto s = without_value(db.execute("DELETE FROM album_artists WHERE album_id = ?1", album_id)); !s) {
    return std::move(s).error();
  }
  if (auto s = without_value(db.execute("INSERT OR IGNORE INTO album_artists(album_id, artist_id, role) "
                              "VALUES (?1, ?2, 'primary')",
                              album_id, artist_id));
      !s) {
    return std::move(s).error();
  }
  return true;
}

}  // namespace

Status merge_misfiled_album_into_existing(sqlite::Database& db, std::int64_t album_id,
                                          std::int64_t keeper_id, std::string_view now) {
  if (auto purged = enrichment_queue::purge_pending_enrichment_for_album(db, album_id); !purged) {
    return std::move(purged).error();
  }
  if (auto s = dedupe::merge_album_into_keeper(db, album_id, keeper_id, now); !s) return s;
  auto deleted = db.execute(
      "DELETE FROM albums WHERE id = ?1 AND NOT EXISTS (SELECT 1 FROM tracks WHERE album_id = ?1)",
      album_id);
  if (!deleted) return std::move(deleted).error();
  if (*deleted > 0) {
    if (auto s = dedupe::delete_album_stable_id(db, album_id); !s) return s;
  }
  return enrichment_queue::enqueue_survivor_album_enrichment(db, keeper_id, now);
}

Result<std::uint32_t> repair_va_misfiled_albums_scoped(
    sqlite::Database& db, const std::optional<std::vector<std::int64_t>>& scope) {
  if (scope && scope->empty()) return 0u;
  if (auto cleared = clear_various_artists_enrichment(db); !cleared) return std::move(cleared).error();
  auto va = lookup_various_artists_id(db);
  if (!va) return std::move(va).error();
  if (!*va) return 0u;
  const std::string now = catalogue_now_text();

  auto candidates = load_va_album_rows(db, **va, scope);
  if (!candidates) return std::move(candidates).error();
  std::uint32_t repaired = 0;
  for (const auto& candidate : *candidates) {
    auto compilation = title_indicates_compilation(db, candidate.title);
    if (!compilation) return std::move(compilation).error();
    if (*compilation) continue;
    auto performers = distinct_non_va_performer_count(db, candidate.id);
    if (!performers) return std::move(performers).error();
    if (*performers >= 3) continue;
    auto performer = infer_album_artist_from_track_performers(db, candidate.id);
    if (!performer) return std::move(performer).error();
    if (!*performer || is_various_artists(**performer)) continue;
    auto artist = upsert_artist(db, **performer, now);
    if (!artist) return std::move(artist).error();
    auto refiled = reassign_album_primary_artist(db, candidate.id, candidate.title, *artist, now);
    if (!refiled) return std::move(refiled).error();
    if (*refiled && repaired < std::numeric_limits<std::uint32_t>::max()) ++repaired;
  }
  if (repaired > 0) {
    tracing::emit(tracing::Level::Info, kCompilationsVaRepairLibraryTarget,
                  "[library] repaired albums misfiled under Various Artists",
                  {{"repaired", repaired}});
  }
  return repaired;
}

}  // namespace corvane::local::scanner::compilations
