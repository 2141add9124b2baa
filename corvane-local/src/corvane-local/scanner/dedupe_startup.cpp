// Re-keying albums whose identity keys older builds computed wrongly, and merging the albums
// that then share a key.
#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <stop_token>
#include <unordered_map>

#include "corvane-local/clock_text.hpp"
#include "corvane-local/db/migrate.hpp"
#include "common/tracing.hpp"
#include "corvane-local/identity/identity.hpp"
#include "corvane-local/interactive.hpp"
#include "lib/icu/unicode_text.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "corvane-local/library.hpp"
#include "corvane-local/scanner/dedupe.hpp"
#include "corvane-local/scanner/enrichment_queue.hpp"

namespace corvane::local::scanner::dedupe {
namespace {

constexpr std::string_view kDedupeStartupLibraryTarget = "corvane_local::library";
constexpr std::string_view kBackfillRowsSql =
    "SELECT a.id, a.title, a.album_artist_id, (SELECT MAX(t.disc_number) FROM tracks t "
    "WHERE t.album_id = a.id AND t.status = 'present'), a.identity_key FROM albums a ORDER BY a.id";

std::uint32_t saturate_u32(std::size_t n) {
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

// Some thousand writes a transaction: the write connection is held for some tens of
// milliseconds at a time.
constexpr std::size_t kRekeyRowsPerCommit = 500;
constexpr std::size_t kIdentityGroupsPerCommit = 50;

void increment(std::uint32_t& counter) {
  if (counter < std::numeric_limits<std::uint32_t>::max()) ++counter;
}

// Every album's backfill row; with `poison_only`, only those whose stored key carries a
// Windows path to an audio file as its folder token. A stop ends the walk where it is.
Result<std::vector<AlbumIdentityBackfillRow>> read_backfill_rows(sqlite::Database& db,
                                                                 bool poison_only,
                                                                 const std::stop_token& stop) {
  auto statement = db.prepare(kBackfillRowsSql);
  if (!statement) return std::move(statement).error();
  std::vector<AlbumIdentityBackfillRow> rows;
  while (!stop.stop_requested()) {
    auto has_row = statement->step();
    if (!has_row) return std::move(has_row).error();
    if (!*has_row) return rows;
    if (poison_only) {
      const auto key = statement->get<std::optional<std::string>>(4);
      if (!key || !identity::identity_key_has_windows_full_path_folder_token(*key)) continue;
    }
    AlbumIdentityBackfillRow row;
    row.album_id = statement->get<std::int64_t>(0);
    row.title = statement->get<std::string>(1);
    row.album_artist_id = statement->get<std::optional<std::int64_t>>(2);
    row.max_present_disc = statement->get<std::optional<std::int64_t>>(3);
    rows.push_back(std::move(row));
  }
  return rows;
}

constexpr std::string_view kIdentityKeyUpdateSql =
    "UPDATE albums SET identity_key = ?2 WHERE id = ?1 AND (identity_key IS NULL OR "
    "identity_key != ?2)";
constexpr std::string_view kRekeyAlbumsSql =
    "SELECT id, identity_key, COALESCE(user_edited, 0), date, release_date, year FROM albums "
    "WHERE id BETWEEN ?1 AND ?2";
// The unary plus keeps the planner on the album index: the status index would walk every
// present track for each batch.
constexpr std::string_view kRekeyTracksSql =
    "SELECT t.album_id, COALESCE(t.is_dsd, 0) = 1, t.year, t.original_date, "
    "CASE WHEN trim(f.absolute_path) <> '' THEN f.absolute_path END "
    "FROM tracks t LEFT JOIN files f ON f.id = t.file_id "
    "WHERE t.album_id BETWEEN ?1 AND ?2 AND +t.status = 'present'";
constexpr std::string_view kRekeyTracksWithoutOriginalDateSql =
    "SELECT t.album_id, COALESCE(t.is_dsd, 0) = 1, t.year, NULL, "
    "CASE WHEN trim(f.absolute_path) <> '' THEN f.absolute_path END "
    "FROM tracks t LEFT JOIN files f ON f.id = t.file_id "
    "WHERE t.album_id BETWEEN ?1 AND ?2 AND +t.status = 'present'";

// What re-keying one album looks at: its stored row, and what its present tracks give.
struct AlbumRekeyInputs {
  bool found = false;
  // The stored key and year, as far as they can be compared here: a key stored as text, a year
  // stored as an integer or NULL. Anything else is left to the guarded UPDATE to judge.
  std::optional<std::string> key;
  bool key_comparable = false;
  std::optional<std::int64_t> year;
  bool year_comparable = false;
  std::int64_t edited = 0;
  std::optional<std::string> date;
  std::optional<std::string> release_date;
  bool is_dsd = false;
  // The smallest usable file path of a present track (bytewise, as SQLite's MIN of text).
  std::optional<std::string> first_path;
  identity::TrackYearTally years;
};

Status run_update(sqlite::Statement& statement, std::int64_t album_id, const auto& value,
                  const auto&... more) {
  if (auto reset = statement.reset(); !reset) return reset;
  if (auto bound = statement.bind_all(album_id, value, more...); !bound) return bound;
  return statement.run();
}

// Reads the stored rows and present tracks of the batch's albums, two range queries over the
// smallest to the largest id; rows in the range outside the batch are passed over.
Status read_rekey_inputs(sqlite::Database& db, std::int64_t low, std::int64_t high,
                         std::unordered_map<std::int64_t, AlbumRekeyInputs>& inputs) {
  {
    auto statement = db.prepare(kRekeyAlbumsSql);
    if (!statement) return std::move(statement).error();
    if (auto bound = statement->bind_all(low, high); !bound) return bound;
    while (true) {
      auto has_row = statement->step();
      if (!has_row) return std::move(has_row).error();
      if (!*has_row) break;
      auto found = inputs.find(statement->get_int64(0));
      if (found == inputs.end()) continue;
      AlbumRekeyInputs& album = found->second;
      album.found = true;
      const sqlite::ColumnType key_type = statement->column_type(1);
      album.key_comparable = key_type == sqlite::ColumnType::Text;
      if (album.key_comparable) album.key = statement->get_text(1);
      album.edited = statement->get_int64(2);
      album.date = statement->get<std::optional<std::string>>(3);
      album.release_date = statement->get<std::optional<std::string>>(4);
      const sqlite::ColumnType year_type = statement->column_type(5);
      album.year_comparable = year_type == sqlite::ColumnType::Integer || year_type == sqlite::ColumnType::Null;
      if (year_type == sqlite::ColumnType::Integer) album.year = statement->get_int64(5);
    }
  }
  auto has_original = db::migrate::column_exists(db, "tracks", "original_date");
  if (!has_original) return std::move(has_original).error();
  auto statement = db.prepare(*has_original ? kRekeyTracksSql : kRekeyTracksWithoutOriginalDateSql);
  if (!statement) return std::move(statement).error();
  if (auto bound = statement->bind_all(low, high); !bound) return bound;
  while (true) {
    auto has_row = statement->step();
    if (!has_row) return std::move(has_row).error();
    if (!*has_row) return {};
    auto found = inputs.find(statement->get_int64(0));
    if (found == inputs.end()) continue;
    AlbumRekeyInputs& album = found->second;
    if (statement->get_int64(1) != 0) album.is_dsd = true;
    album.years.add(statement->is_null(2) ? std::nullopt : std::optional(statement->get_int64(2)),
                    statement->is_null(3) ? std::nullopt : std::optional(statement->get_text_view(3)));
    if (!statement->is_null(4)) {
      const std::string_view path = statement->get_text_view(4);
      if (!album.first_path || path < *album.first_path) album.first_path = std::string(path);
    }
  }
}

Result<std::uint32_t> split_mixed_albums(const LocalLibrary* library, sqlite::Database* single,
                                         std::string_view now) {
  Result<std::vector<std::int64_t>> mixed = [&]() -> Result<std::vector<std::int64_t>> {
    if (single != nullptr) return find_mixed_media_album_ids(*single);
    auto reader = library->read_connection();
    return find_mixed_media_album_ids(*reader);
  }();
  if (!mixed) return std::move(mixed).error();
  std::uint32_t split = 0;
  for (std::int64_t album_id : *mixed) {
    auto moved = single != nullptr ? split_mixed_media_album(*single, album_id, now)
                                   : library->with_write_connection([&](sqlite::Database& db) {
                                       return split_mixed_media_album(db, album_id, now);
                                     });
    if (!moved) return std::move(moved).error();
    if (*moved) increment(split);
  }
  if (split > 0) {
    tracing::emit(tracing::Level::Info, kDedupeStartupLibraryTarget,
                  "[library] split mixed pcm/dsd albums n=" + std::to_string(split));
  }
  return split;
}

}  // namespace

// Re-keys the rows some hundreds to a transaction: each commit of its own rewrites the search
// indexes' segments and grows the log towards a checkpoint, some ten thousand of them on a
// scattered library. A batch is kept whole or not at all; rows of a batch that failed are
// re-keyed by the next run. Between batches no connection is held and the web view's reads go
// first. `report_row` gets the position after each row once its batch is committed. A stop
// between rows rolls the batch back, so the next run sees those rows as they were.
Result<std::uint32_t> rekey_rows_in_batches(const LocalLibrary& library,
                                            const std::vector<AlbumIdentityBackfillRow>& rows,
                                            std::string_view now,
                                            const std::function<void(std::uint32_t)>& report_row,
                                            const std::stop_token& stop) {
  std::uint32_t rekeyed = 0;
  std::size_t first = 0;
  while (first < rows.size() && !stop.stop_requested()) {
    if (first > 0) interactive::yield_for_interactive(library.scan_session().interactive);
    const std::size_t size =
        std::max<std::size_t>(interactive::scan_batch_limit(library.scan_session().interactive, kRekeyRowsPerCommit), 1);
    const std::size_t end = std::min(rows.size(), first + size);
    auto changed = library.with_write_connection([&](sqlite::Database& db) -> Result<std::uint32_t> {
      std::optional<sqlite::Transaction> batch;
      if (db.is_autocommit()) {
        auto begun = sqlite::Transaction::begin(db, sqlite::TransactionKind::Immediate);
        if (!begun) return std::move(begun).error();
        batch.emplace(std::move(*begun));
      }
      auto changed_in_batch = apply_album_identity_backfill_rows(
          db, std::span(rows).subspan(first, end - first), now, stop);
      if (!changed_in_batch) return std::move(changed_in_batch).error();
      if (batch) {
        if (auto committed = batch->commit(); !committed) return std::move(committed).error();
      }
      return *changed_in_batch;
    });
    if (!changed && stop.stop_requested()) return rekeyed;
    if (!changed) return std::move(changed).error();
    rekeyed = saturate_u32(static_cast<std::size_t>(rekeyed) + *changed);
    if (report_row) {
      for (std::size_t i = first; i < end; ++i) report_row(saturate_u32(i + 1));
    }
    first = end;
  }
  return rekeyed;
}

std::string_view startup_rekey_mode_name(StartupRekeyMode mode) {
  switch (mode) {
    case StartupRekeyMode::WindowsPoisonRekey:
      return "windows_poison_rekey";
    case StartupRekeyMode::WindowsHeuristicFullBackfill:
      return "windows_heuristic_full_backfill";
    case StartupRekeyMode::NoWork:
      break;
  }
  return "no_work";
}

Status drop_album_identity_unique_index(sqlite::Database& db) {
  return db.exec("DROP INDEX IF EXISTS idx_albums_identity_key_unique");
}

Result<std::vector<AlbumIdentityBackfillRow>> query_album_identity_backfill_rows(sqlite::Database& db,
                                                                                const std::stop_token& stop) {
  return read_backfill_rows(db, false, stop);
}

Result<std::vector<AlbumIdentityBackfillRow>> query_windows_full_path_album_backfill_rows(
    sqlite::Database& db, const std::stop_token& stop) {
  return read_backfill_rows(db, true, stop);
}

Result<bool> apply_album_identity_backfill_row(sqlite::Database& db, std::int64_t album_id,
                                               std::string_view title,
                                               std::optional<std::int64_t> album_artist_id,
                                               std::optional<std::int64_t> max_present_disc,
                                               std::string_view now) {
  auto is_dsd = identity::album_media_class_from_tracks(db, album_id);
  if (!is_dsd) return std::move(is_dsd).error();
  auto token = identity::load_album_folder_token(db, album_id);
  if (!token) return std::move(token).error();
  const std::string key = identity::canonical_album_identity_key(title, album_artist_id,
                                                                 max_present_disc, *is_dsd, *token);
  auto updated = db.execute(kIdentityKeyUpdateSql, album_id, key);
  if (!updated) return std::move(updated).error();
  if (auto year = identity::apply_album_display_year(db, album_id, now); !year) {
    return std::move(year).error();
  }
  return *updated > 0;
}

Result<std::uint32_t> apply_album_identity_backfill_rows(sqlite::Database& db,
                                                        std::span<const AlbumIdentityBackfillRow> rows,
                                                        std::string_view now, const std::stop_token& stop) {
  if (rows.empty()) return 0u;
  std::unordered_map<std::int64_t, AlbumRekeyInputs> inputs;
  inputs.reserve(rows.size());
  std::int64_t low = rows.front().album_id;
  std::int64_t high = low;
  for (const auto& row : rows) {
    inputs.try_emplace(row.album_id);
    low = std::min(low, row.album_id);
    high = std::max(high, row.album_id);
  }
  if (auto read = read_rekey_inputs(db, low, high, inputs); !read) return std::move(read).error();

  auto key_update = db.prepare(kIdentityKeyUpdateSql);
  if (!key_update) return std::move(key_update).error();
  auto year_update = db.prepare(identity::kAlbumDisplayYearUpdateSql);
  if (!year_update) return std::move(year_update).error();
  std::uint32_t changed = 0;
  for (const auto& row : rows) {
    if (stop.stop_requested()) return Error("stopped");
    AlbumRekeyInputs& album = inputs.at(row.album_id);
    // As one row at a time: an album gone since its row was read fails the batch.
    if (!album.found) return Error(std::string(sqlite::kNoRowsText), std::string(sqlite::kNoRowsCode));
    const std::string token =
        album.first_path ? identity::album_folder_identity_token(*album.first_path) : std::string();
    std::string key = identity::canonical_album_identity_key(row.title, row.album_artist_id,
                                                             row.max_present_disc, album.is_dsd, token);
    if (!album.key_comparable || album.key != key) {
      if (auto s = run_update(*key_update, row.album_id, key); !s) return std::move(s).error();
      if (db.changes() > 0) increment(changed);
      album.key = std::move(key);
      album.key_comparable = true;
    }
    if (album.edited == 1) continue;
    const std::optional<std::int64_t> year =
        identity::album_display_year(album.date, album.release_date, album.years.most_common());
    if (!album.year_comparable || album.year != year) {
      if (auto s = run_update(*year_update, row.album_id, year, now); !s) return std::move(s).error();
      album.year = year;
      album.year_comparable = true;
    }
  }
  return changed;
}

Status recompute_album_track_count_direct(sqlite::Database& db, std::int64_t album_id,
                                          std::string_view now) {
  return without_value(db.execute(
      "UPDATE albums SET track_count = (SELECT COUNT(*) FROM tracks WHERE album_id = ?1 AND "
      "status = 'present'), updated_at = ?2 WHERE id = ?1",
      album_id, now));
}

namespace {

// Folds one group of same-key albums into its best-scored keeper.
Status merge_identity_group(sqlite::Database& db, const std::vector<std::int64_t>& group,
                            std::string_view now, IdentityGroupMergeOutcome& outcome) {
  std::optional<std::pair<std::int64_t, std::int64_t>> best;  // (score, id)
  for (std::int64_t id : group) {
    auto score = album_score(db, id);
    if (!score) return std::move(score).error();
    if (!best || *score > best->first || (*score == best->first && id < best->second)) {
      best = std::make_pair(*score, id);
    }
  }
  const std::int64_t keeper = best->second;
  auto keeper_stable = stable_id_for_album_row(db, keeper);
  if (!keeper_stable) return std::move(keeper_stable).error();
  for (std::int64_t id : group) {
    if (id == keeper) continue;
    auto stable = stable_id_for_album_row(db, id);
    if (!stable) return std::move(stable).error();
    if (auto merged = merge_album_into_keeper(db, id, keeper, now); !merged) {
      return std::move(merged).error();
    }
    if (auto s = without_value(db.execute("DELETE FROM album_artists WHERE album_id = ?1", id)); !s) {
      return std::move(s).error();
    }
    auto deleted = db.execute(
        "DELETE FROM albums WHERE id = ?1 AND NOT EXISTS (SELECT 1 FROM tracks WHERE album_id = ?1)",
        id);
    if (!deleted) return std::move(deleted).error();
    if (*deleted == 0) continue;
    if (auto s = delete_album_stable_id(db, id); !s) return std::move(s).error();
    if (auto purged = enrichment_queue::purge_pending_enrichment_for_album(db, id); !purged) {
      return std::move(purged).error();
    }
    increment(outcome.albums_merged);
    if (*stable && *keeper_stable) outcome.stable_id_repoints.emplace_back(**stable, **keeper_stable);
  }
  if (auto s = recompute_album_track_count_direct(db, keeper, now); !s) return std::move(s).error();
  if (auto s = identity::apply_album_display_year(db, keeper, now); !s) return std::move(s).error();
  if (auto s = enrichment_queue::enqueue_survivor_album_enrichment(db, keeper, now); !s) {
    return std::move(s).error();
  }
  return {};
}

}  // namespace

Result<IdentityGroupMergeOutcome> merge_duplicate_identity_groups(sqlite::Database& db,
                                                                  std::string_view now,
                                                                  const std::stop_token& stop) {
  IdentityGroupMergeOutcome outcome;
  if (stop.stop_requested()) {
    outcome.stopped = true;
    return outcome;
  }
  std::vector<std::vector<std::int64_t>> groups;
  {
    auto statement = db.prepare(
        "SELECT GROUP_CONCAT(id) FROM albums WHERE identity_key IS NOT NULL "
        "AND TRIM(identity_key) != '' GROUP BY identity_key HAVING COUNT(*) > 1");
    if (!statement) return std::move(statement).error();
    while (true) {
      auto has_row = statement->step();
      if (!has_row) return std::move(has_row).error();
      if (!*has_row) break;
      groups.push_back(parse_id_list(statement->get<std::string>(0)));
    }
  }
  std::vector<std::vector<std::int64_t>> mergeable;
  for (auto& group : groups) {
    if (stop.stop_requested()) {
      outcome.stopped = true;
      return outcome;
    }
    if (group.size() < 2) continue;
    bool multi_disc = false;
    for (std::int64_t id : group) {
      auto discs = db.query_one<std::optional<std::int64_t>>(
          "SELECT disc_count FROM albums WHERE id = ?1", id);
      if (!discs) return std::move(discs).error();
      if (*discs && **discs >= 2) multi_disc = true;
    }
    if (!multi_disc) mergeable.push_back(std::move(group));
  }

  // Groups are merged kIdentityGroupsPerCommit to a transaction rather than a commit for each
  // statement; a batch that fails is rolled back whole, so no group is left part-merged, and
  // the next run merges what is left. A stop ends the batch early: the groups merged by then are
  // whole, so they are committed.
  std::optional<sqlite::Transaction> batch;
  std::size_t groups_in_batch = 0;
  for (const auto& group : mergeable) {
    if (stop.stop_requested()) {
      outcome.stopped = true;
      break;
    }
    if (!batch && db.is_autocommit()) {
      auto begun = sqlite::Transaction::begin(db, sqlite::TransactionKind::Immediate);
      if (!begun) return std::move(begun).error();
      batch.emplace(std::move(*begun));
    }
    if (auto s = merge_identity_group(db, group, now, outcome); !s) return std::move(s).error();
    if (batch && ++groups_in_batch == kIdentityGroupsPerCommit) {
      auto committed = batch->commit();
      batch.reset();
      if (!committed) return std::move(committed).error();
      groups_in_batch = 0;
    }
  }
  if (batch) {
    if (auto committed = batch->commit(); !committed) return std::move(committed).error();
  }
  return outcome;
}

Result<bool> windows_one_album_per_track_heuristic(sqlite::Database& db) {
  auto albums = db.query_one<std::int64_t>("SELECT COUNT(*) FROM albums");
  if (!albums) return std::move(albums).error();
  auto tracks = count_present_tracks(db);
  if (!tracks) return std::move(tracks).error();
  if (*albums <= 0) return false;
  if (*tracks > 0 && static_cast<double>(*tracks) * 0.8 >= static_cast<double>(*albums)) return false;
  return db.query_one<bool>(
      "SELECT EXISTS(SELECT 1 FROM folders WHERE enabled = 1 AND (path GLOB '[A-Za-z]:\\*' "
      "OR path GLOB '[A-Za-z]:/*' OR path GLOB '\\\\*'))");
}

Result<StartupAlbumIdentityRepairPlan> plan_startup_album_identity_repair(
    const LocalLibrary& library) {
  auto reader = library.read_connection();
  sqlite::Database& db = *reader;
  auto poisoned = identity::library_has_windows_full_path_folder_tokens(db);
  if (!poisoned) return std::move(poisoned).error();
  if (*poisoned) {
    auto rows = query_windows_full_path_album_backfill_rows(db);
    if (!rows) return std::move(rows).error();
    return StartupAlbumIdentityRepairPlan{StartupRekeyMode::WindowsPoisonRekey,
                                          saturate_u32(rows->size())};
  }
  auto heuristic = windows_one_album_per_track_heuristic(db);
  if (!heuristic) return std::move(heuristic).error();
  if (*heuristic) {
    auto rows = query_album_identity_backfill_rows(db);
    if (!rows) return std::move(rows).error();
    return StartupAlbumIdentityRepairPlan{StartupRekeyMode::WindowsHeuristicFullBackfill,
                                          saturate_u32(rows->size())};
  }
  return StartupAlbumIdentityRepairPlan{StartupRekeyMode::NoWork, 0};
}

void log_startup_rekey_progress(std::uint32_t rows_done, std::uint32_t rows_total,
                                std::uint32_t albums_merged, const RekeyProgress& progress) {
  if (progress) progress(rows_done, rows_total, albums_merged);
  if (rows_done > 0 && (rows_done % 5000 == 0 || rows_done == rows_total)) {
    tracing::emit(tracing::Level::Info, kDedupeStartupLibraryTarget,
                  "[library] startup windows album folder re-key progress: rows_done=" +
                      std::to_string(rows_done) + " rows_total=" + std::to_string(rows_total) +
                      " albums_merged=" + std::to_string(albums_merged));
  }
}

Result<std::uint32_t> refresh_album_media_class_identity_keys_chunked_with_progress(
    const LocalLibrary& library, std::string_view now, std::uint32_t rows_total,
    const RekeyProgress& progress, const std::stop_token& stop) {
  if (auto dropped = library.with_write_connection(drop_album_identity_unique_index); !dropped) {
    return std::move(dropped).error();
  }
  if (auto split = split_mixed_albums(&library, nullptr, now); !split) return std::move(split).error();
  Result<std::vector<AlbumIdentityBackfillRow>> rows = [&] {
    auto reader = library.read_connection();
    return query_album_identity_backfill_rows(*reader, stop);
  }();
  if (!rows) return std::move(rows).error();
  return rekey_rows_in_batches(
      library, *rows, now, [&](std::uint32_t done) { log_startup_rekey_progress(done, rows_total, 0, progress); },
      stop);
}

Status refresh_album_media_class_identity_keys(sqlite::Database& db, std::string_view now) {
  if (auto dropped = drop_album_identity_unique_index(db); !dropped) return dropped;
  if (auto split = split_mixed_albums(nullptr, &db, now); !split) return std::move(split).error();
  auto rows = query_album_identity_backfill_rows(db);
  if (!rows) return std::move(rows).error();
  for (std::size_t first = 0; first < rows->size(); first += kRekeyRowsPerCommit) {
    const std::size_t size = std::min(kRekeyRowsPerCommit, rows->size() - first);
    auto changed = apply_album_identity_backfill_rows(db, std::span(*rows).subspan(first, size), now);
    if (!changed) return std::move(changed).error();
  }
  return {};
}

Result<AlbumDedupeRepairReport> run_startup_album_identity_repair(const LocalLibrary& library,
                                                                  std::uint32_t rows_total,
                                                                  bool heuristic,
                                                                  const RekeyProgress& progress,
                                                                  const std::stop_token& stop) {
  const std::string now = catalogue_now_text();
  AlbumDedupeRepairReport report;
  log_startup_rekey_progress(0, rows_total, 0, progress);
  auto merge_groups = [&]() -> Status {
    auto merged = library.with_write_connection(
        [&](sqlite::Database& db) { return merge_duplicate_identity_groups(db, now, stop); });
    if (!merged) return std::move(merged).error();
    report.albums_merged = merged->albums_merged;
    report.stable_id_repoints = std::move(merged->stable_id_repoints);
    report.stopped = merged->stopped;
    return {};
  };

  if (heuristic) {
    auto rekeyed =
        refresh_album_media_class_identity_keys_chunked_with_progress(library, now, rows_total, progress, stop);
    if (!rekeyed) return std::move(rekeyed).error();
    report.rows_rekeyed = *rekeyed;
    if (auto merged = merge_groups(); !merged) return std::move(merged).error();
    if (report.stopped) return report;
    log_startup_rekey_progress(rows_total, rows_total, report.albums_merged, progress);
    if (report.rows_rekeyed > 0 || report.albums_merged > 0) {
      tracing::emit(tracing::Level::Info, kDedupeStartupLibraryTarget,
                    "[dedupe] startup heuristic backfill: rows_rekeyed=" +
                        std::to_string(report.rows_rekeyed) +
                        " albums_merged=" + std::to_string(report.albums_merged));
    }
    return report;
  }

  if (auto dropped = library.with_write_connection(drop_album_identity_unique_index); !dropped) {
    return std::move(dropped).error();
  }
  Result<std::vector<AlbumIdentityBackfillRow>> rows = [&] {
    auto reader = library.read_connection();
    return query_windows_full_path_album_backfill_rows(*reader, stop);
  }();
  if (!rows) return std::move(rows).error();
  const std::uint32_t count = saturate_u32(rows->size());
  auto rekeyed = rekey_rows_in_batches(
      library, *rows, now, [&](std::uint32_t done) { log_startup_rekey_progress(done, count, 0, progress); }, stop);
  if (!rekeyed) return std::move(rekeyed).error();
  report.rows_rekeyed = *rekeyed;
  if (auto merged = merge_groups(); !merged) return std::move(merged).error();
  if (report.stopped) return report;
  log_startup_rekey_progress(count, count, report.albums_merged, progress);
  tracing::emit(tracing::Level::Info, kDedupeStartupLibraryTarget,
                "[library] startup windows album folder re-key: rows_rekeyed=" +
                    std::to_string(report.rows_rekeyed) +
                    " albums_merged=" + std::to_string(report.albums_merged));
  return report;
}

}  // namespace corvane::local::scanner::dedupe
