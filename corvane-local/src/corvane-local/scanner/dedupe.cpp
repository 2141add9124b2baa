#include "corvane-local/scanner/dedupe.hpp"

#include <charconv>
#include <limits>
#include <map>

#include "corvane-local/clock_text.hpp"
#include "common/tracing.hpp"
#include "lib/icu/unicode_text.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "corvane-local/library.hpp"
#include "corvane-local/paths.hpp"

namespace corvane::local::scanner::dedupe {
namespace {

constexpr std::string_view kDedupeLibraryTarget = "corvane_local::library";
constexpr std::string_view kExtendedLengthPrefix = "\\\\?\\";

std::uint32_t saturate_u32(std::int64_t n) {
  if (n <= 0) return 0;
  if (n > std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(n);
}

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t sum = static_cast<std::uint64_t>(a) + b;
  return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(sum);
}

struct TrackFacts {
  std::int64_t duration_ms = 0;
  std::string title;
  std::optional<std::int64_t> album_id;
  std::optional<std::int64_t> artwork_id;
};

std::optional<TrackFacts> track_facts_for_file(sqlite::Database& db, std::int64_t file_id) {
  auto statement = db.prepare(
      "SELECT COALESCE(t.duration_ms, 0), COALESCE(t.title, ''), t.album_id, a.artwork_id "
      "FROM tracks t LEFT JOIN albums a ON a.id = t.album_id WHERE t.file_id = ?1");
  if (!statement || !statement->bind_all(file_id)) return std::nullopt;
  auto has_row = statement->step();
  if (!has_row || !*has_row) return std::nullopt;
  TrackFacts facts;
  if (!statement->read_all(facts.duration_ms, facts.title, facts.album_id, facts.artwork_id)) {
    return std::nullopt;
  }
  return facts;
}

// The duplicate's track becomes the keeper file's own when the keeper has none: deleting the
// duplicate's row would otherwise take the track, its playlist entries and its history along.
Status hand_track_to_keeper_file(sqlite::Database& db, std::int64_t track_id,
                                 std::int64_t keeper_file_id, std::string_view now) {
  auto moved = db.execute("UPDATE tracks SET file_id = ?2, updated_at = ?3 WHERE id = ?1", track_id,
                          keeper_file_id, now);
  if (!moved) return std::move(moved).error();
  return {};
}

Status delete_file_row(sqlite::Database& db, std::int64_t file_id) {
  auto deleted = db.execute("DELETE FROM files WHERE id = ?1", file_id);
  if (!deleted) return std::move(deleted).error();
  return {};
}

Result<std::optional<std::string>> file_path_key(sqlite::Database& db, std::int64_t file_id) {
  auto path = db.query_optional<std::string>("SELECT absolute_path FROM files WHERE id = ?1", file_id);
  if (!path) return std::move(path).error();
  if (!*path) return std::optional<std::string>();
  return std::optional<std::string>(paths::canonical_path_key(**path));
}

Status normalise_keeper_path(sqlite::Database& db, std::int64_t keeper_id, std::string_view now) {
  auto path = db.query_one<std::string>("SELECT absolute_path FROM files WHERE id = ?1", keeper_id);
  if (!path) return std::move(path).error();
  const std::string storage = paths::storage_path_string_from_lossy(*path);
  const std::string key = paths::canonical_path_key(storage);
  auto updated = db.execute(
      "UPDATE files SET absolute_path = ?2, path_key = ?3, updated_at = ?4 WHERE id = ?1", keeper_id,
      storage, key, now);
  if (!updated) return std::move(updated).error();
  return {};
}

}  // namespace

// ---- scores and single merges ------------------------------------------------------------

Result<std::int64_t> file_score(sqlite::Database& db, std::int64_t file_id) {
  auto path = db.query_one<std::string>("SELECT absolute_path FROM files WHERE id = ?1", file_id);
  if (!path) return std::move(path).error();
  std::int64_t score = 0;
  if (!path->starts_with(kExtendedLengthPrefix)) score += 4;
  auto hashed = db.query_one<bool>(
      "SELECT content_hash IS NOT NULL AND TRIM(content_hash) != '' FROM files WHERE id = ?1",
      file_id);
  if (hashed && *hashed) score += 2;
  if (auto facts = track_facts_for_file(db, file_id)) {
    if (facts->duration_ms > 0) score += 2;
    if (!facts->title.empty() && facts->title != "Untitled") score += 1;
    if (facts->album_id) score += 1;
    if (facts->artwork_id) score += 3;
  }
  return score;
}

Result<std::int64_t> pick_keeper_file(sqlite::Database& db, const std::vector<std::int64_t>& file_ids) {
  std::optional<std::pair<std::int64_t, std::int64_t>> best;  // (score, id)
  for (std::int64_t id : file_ids) {
    auto score = file_score(db, id);
    if (!score) return std::move(score).error();
    if (!best || *score > best->first || (*score == best->first && id < best->second)) {
      best = std::make_pair(*score, id);
    }
  }
  if (!best) return Error("no file ids to choose a keeper from", "invalid_argument");
  return best->second;
}

Result<std::optional<std::int64_t>> track_id_for_file(sqlite::Database& db, std::int64_t file_id) {
  return db.query_optional<std::int64_t>("SELECT id FROM tracks WHERE file_id = ?1", file_id);
}

Result<std::optional<std::int64_t>> album_id_for_track(sqlite::Database& db, std::int64_t track_id) {
  // A track outside any album merges like any other; it only has no album to re-count.
  auto album = db.query_optional<std::optional<std::int64_t>>(
      "SELECT album_id FROM tracks WHERE id = ?1", track_id);
  if (!album) return std::move(album).error();
  if (!*album) return std::optional<std::int64_t>();
  return **album;
}

Status merge_track_into_keeper(sqlite::Database& db, std::int64_t duplicate_track_id,
                               std::int64_t keeper_track_id, std::string_view now) {
  const std::int64_t d = duplicate_track_id;
  const std::int64_t k = keeper_track_id;
  auto step = [](Result<std::int64_t> ran) -> Status {
    if (!ran) return std::move(ran).error();
    return {};
  };
  if (auto s = step(db.execute(
          "UPDATE playlist_tracks SET track_id = ?2 WHERE track_id = ?1 AND playlist_id NOT IN "
          "(SELECT playlist_id FROM playlist_tracks WHERE track_id = ?2)",
          d, k));
      !s) {
    return s;
  }
  if (auto s = step(db.execute("DELETE FROM playlist_tracks WHERE track_id = ?1", d)); !s) return s;
  if (auto s = step(db.execute("UPDATE play_history SET track_id = ?2 WHERE track_id = ?1", d, k)); !s) {
    return s;
  }
  if (auto s = step(db.execute("INSERT OR IGNORE INTO track_artists(track_id, artist_id, role) "
                               "SELECT ?2, artist_id, role FROM track_artists WHERE track_id = ?1",
                               d, k));
      !s) {
    return s;
  }
  if (auto s = step(db.execute("INSERT OR IGNORE INTO track_genres(track_id, genre_id) "
                               "SELECT ?2, genre_id FROM track_genres WHERE track_id = ?1",
                               d, k));
      !s) {
    return s;
  }
  auto title = db.query_one<std::string>("SELECT COALESCE(title, '') FROM tracks WHERE id = ?1", d);
  auto duration =
      db.query_one<std::int64_t>("SELECT COALESCE(duration_ms, 0) FROM tracks WHERE id = ?1", d);
  const std::string duplicate_title = title ? *title : std::string();
  const std::int64_t duplicate_duration = duration ? *duration : 0;
  if (auto s = step(db.execute(
          "UPDATE tracks SET "
          "title = CASE WHEN (title IS NULL OR TRIM(title) = '' OR title = 'Untitled') "
          "AND ?2 != '' AND ?2 != 'Untitled' THEN ?2 ELSE title END, "
          "duration_ms = CASE WHEN (duration_ms IS NULL OR duration_ms = 0) AND ?3 > 0 "
          "THEN ?3 ELSE duration_ms END, "
          "updated_at = ?4 WHERE id = ?1",
          k, duplicate_title, duplicate_duration, now));
      !s) {
    return s;
  }
  return step(db.execute("DELETE FROM tracks WHERE id = ?1", d));
}

Result<std::optional<std::int64_t>> collapse_duplicate_file_row(sqlite::Database& db,
                                                                std::int64_t duplicate_file_id,
                                                                std::int64_t keeper_file_id,
                                                                std::string_view now) {
  auto keeper_track = track_id_for_file(db, keeper_file_id);
  if (!keeper_track) return std::move(keeper_track).error();
  auto duplicate_track = track_id_for_file(db, duplicate_file_id);
  if (!duplicate_track) return std::move(duplicate_track).error();
  std::optional<std::int64_t> album;
  if (*keeper_track && *duplicate_track && **keeper_track != **duplicate_track) {
    auto found = album_id_for_track(db, **duplicate_track);
    if (!found) return std::move(found).error();
    album = *found;
    if (auto merged = merge_track_into_keeper(db, **duplicate_track, **keeper_track, now); !merged) {
      return std::move(merged).error();
    }
  } else if (!*keeper_track && *duplicate_track) {
    if (auto handed = hand_track_to_keeper_file(db, **duplicate_track, keeper_file_id, now); !handed) {
      return std::move(handed).error();
    }
  }
  if (auto deleted = delete_file_row(db, duplicate_file_id); !deleted) return std::move(deleted).error();
  return album;
}

// ---- the repair run ----------------------------------------------------------------------

Status backfill_path_keys(sqlite::Database& db) {
  // The keys are compared here and only the rows whose key is missing or stale are written: after
  // a scan nearly every row already carries its key, and a statement a row would cost 10,000
  // statements on 10,000 files.
  auto statement = db.prepare("SELECT id, absolute_path, path_key FROM files");
  if (!statement) return std::move(statement).error();
  std::vector<std::pair<std::int64_t, std::string>> stale;
  while (true) {
    auto has_row = statement->step();
    if (!has_row) return std::move(has_row).error();
    if (!*has_row) break;
    std::int64_t id = 0;
    std::string path;
    std::optional<std::string> stored;
    if (auto read = statement->read_all_checked(id, path, stored); !read) return std::move(read).error();
    std::string key = paths::canonical_path_key(path);
    if (stored && *stored == key) continue;
    stale.emplace_back(id, std::move(key));
  }
  statement = sqlite::Statement();
  if (stale.empty()) return {};
  std::optional<sqlite::Transaction> batch;
  if (db.is_autocommit()) {
    auto begun = sqlite::Transaction::begin(db, sqlite::TransactionKind::Immediate);
    if (!begun) return std::move(begun).error();
    batch.emplace(std::move(*begun));
  }
  for (const auto& [id, key] : stale) {
    if (auto updated = db.execute("UPDATE files SET path_key = ?2 WHERE id = ?1", id, key); !updated) {
      return std::move(updated).error();
    }
  }
  if (batch) return batch->commit();
  return {};
}

std::vector<std::int64_t> parse_id_list(std::string_view joined) {
  std::vector<std::int64_t> ids;
  std::size_t start = 0;
  while (start <= joined.size()) {
    std::size_t comma = joined.find(',', start);
    if (comma == std::string_view::npos) comma = joined.size();
    std::string_view piece = icu::trim_white_space(joined.substr(start, comma - start));
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    std::int64_t value = 0;
    const char* end = piece.data() + piece.size();
    auto [ptr, ec] = std::from_chars(piece.data(), end, value);
    if (!piece.empty() && ec == std::errc() && ptr == end) ids.push_back(value);
    start = comma + 1;
  }
  return ids;
}

Result<std::vector<std::vector<std::int64_t>>> find_duplicate_file_groups(sqlite::Database& db) {
  auto statement = db.prepare(
      "SELECT GROUP_CONCAT(id) FROM files WHERE path_key IS NOT NULL AND TRIM(path_key) != '' "
      "AND status != 'missing' GROUP BY path_key HAVING COUNT(*) > 1");
  if (!statement) return std::move(statement).error();
  std::vector<std::vector<std::int64_t>> groups;
  while (true) {
    auto has_row = statement->step();
    if (!has_row) return std::move(has_row).error();
    if (!*has_row) return groups;
    auto ids = parse_id_list(statement->get<std::string>(0));
    if (ids.size() >= 2) groups.push_back(std::move(ids));
  }
}

Status ensure_unique_path_key_index(sqlite::Database& db) {
  auto exists = db.query_one<bool>(
      "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?1)",
      kUniquePathKeyIndex);
  if (!exists) return std::move(exists).error();
  if (*exists) return {};
  return db.exec(
      "CREATE UNIQUE INDEX idx_files_path_key_unique ON files(path_key) "
      "WHERE path_key IS NOT NULL AND path_key != ''");
}

Result<std::uint32_t> present_track_count(const LocalLibrary& library, std::int64_t album_id) {
  auto reader = library.read_connection();
  auto count = reader->query_one<std::int64_t>(
      "SELECT COUNT(*) FROM tracks WHERE album_id = ?1 AND status = 'present'", album_id);
  if (!count) return std::move(count).error();
  return saturate_u32(*count);
}

Status recompute_album_track_count(const LocalLibrary& library, std::int64_t album_id,
                                   std::string_view now) {
  return library.with_write_connection(
      [&](sqlite::Database& db) { return recompute_album_track_count_direct(db, album_id, now); });
}

std::string album_title(const LocalLibrary& library, std::int64_t album_id) {
  auto reader = library.read_connection();
  auto title = reader->query_one<std::string>("SELECT title FROM albums WHERE id = ?1", album_id);
  return title ? *title : "album:" + std::to_string(album_id);
}

namespace {

// Folds one group on the held write connection; `merged_per_album` counts the tracks each
// album lost.
Status fold_file_group(sqlite::Database& db, const std::vector<std::int64_t>& group,
                       std::string_view now, DedupeRepairReport& report,
                       std::map<std::int64_t, std::uint32_t>& merged_per_album) {
  auto keeper = pick_keeper_file(db, group);
  if (!keeper) return std::move(keeper).error();
  auto keeper_key = file_path_key(db, *keeper);
  if (!keeper_key) return std::move(keeper_key).error();
  auto keeper_track = track_id_for_file(db, *keeper);
  if (!keeper_track) return std::move(keeper_track).error();
  for (std::int64_t id : group) {
    if (id == *keeper) continue;
    // Two rows are folded only while they name one file: paths here are case-sensitive, so a
    // row whose own path gives another key is a different file, whatever its stored key says.
    auto key = file_path_key(db, id);
    if (!key) return std::move(key).error();
    if (!*key || *key != *keeper_key) continue;
    auto track = track_id_for_file(db, id);
    if (!track) return std::move(track).error();
    if (*track && *keeper_track && **track != **keeper_track) {
      auto album = album_id_for_track(db, **track);
      if (!album) return std::move(album).error();
      if (*album) merged_per_album[**album] = saturating_add(merged_per_album[**album], 1);
      if (auto merged = merge_track_into_keeper(db, **track, **keeper_track, now); !merged) {
        return merged;
      }
      report.track_merges.push_back({**track, **keeper_track});
    } else if (*track && !*keeper_track) {
      if (auto handed = hand_track_to_keeper_file(db, **track, *keeper, now); !handed) return handed;
      *keeper_track = *track;
    }
    if (auto deleted = delete_file_row(db, id); !deleted) return deleted;
    report.files_removed = saturating_add(report.files_removed, 1);
  }
  return normalise_keeper_path(db, *keeper, now);
}

}  // namespace

Result<DedupeRepairReport> repair_duplicate_files(const LocalLibrary& library) {
  const std::string now = catalogue_now_text();
  DedupeRepairReport report;
  if (auto filled = library.with_write_connection(backfill_path_keys); !filled) {
    return std::move(filled).error();
  }
  // The unique index holds every non-empty key once, so with it in place no group can form; the
  // search (a sort of every file's key) is needed only when the index cannot be built yet.
  const bool keys_unique = library.with_write_connection(ensure_unique_path_key_index).ok();
  Result<std::vector<std::vector<std::int64_t>>> groups = [&]() -> Result<std::vector<std::vector<std::int64_t>>> {
    if (keys_unique) return std::vector<std::vector<std::int64_t>>();
    auto reader = library.read_connection();
    return find_duplicate_file_groups(*reader);
  }();
  if (!groups) return std::move(groups).error();

  std::map<std::int64_t, std::uint32_t> merged_per_album;
  for (const auto& group : *groups) {
    Status folded = library.with_write_connection([&](sqlite::Database& db) {
      return fold_file_group(db, group, now, report, merged_per_album);
    });
    if (!folded) return std::move(folded).error();
  }

  for (const auto& [album_id, merged] : merged_per_album) {
    auto before = present_track_count(library, album_id);
    if (!before) return std::move(before).error();
    if (auto recounted = recompute_album_track_count(library, album_id, now); !recounted) {
      return std::move(recounted).error();
    }
    auto after = present_track_count(library, album_id);
    if (!after) return std::move(after).error();
    const std::uint32_t tracks_before = saturating_add(merged, *before);
    if (tracks_before != *after) {
      report.album_count_deltas.push_back(
          {album_id, album_title(library, album_id), tracks_before, *after});
      report.albums_recounted = saturating_add(report.albums_recounted, 1);
    }
  }

  // Last, so that the merges above are reported whatever happens here: the index can only be
  // built once no two rows share a key, and a row left behind (a missing file beside a present
  // one) must not cost the callers the list of merges already made.
  if (auto indexed = library.with_write_connection(ensure_unique_path_key_index); !indexed) {
    tracing::emit(tracing::Level::Warn, kDedupeLibraryTarget,
                  "[library] dedupe could not create the unique path-key index",
                  {{"error", indexed.error().message}});
  }

  tracing::emit(tracing::Level::Info, kDedupeLibraryTarget,
                "[library] dedupe removed albums=0 files=" + std::to_string(report.files_removed));
  return report;
}

}  // namespace corvane::local::scanner::dedupe
