#include "local_library/upkeep/stable_id_upkeep.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "corvane-local/db/wal_checkpointer.hpp"
#include "corvane-local/identity/identity.hpp"
#include "corvane-local/identity/stable_id_sources.hpp"
#include "corvane-local/identity/stable_ids.hpp"
#include "corvane-local/interactive.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "local_library/commands/catalog_edits.hpp"
#include "local_library/commands/stable_id.hpp"
#include "local_library/engine_handle/library_sqlite.hpp"
#include "local_library/engine_handle/library_write_init.hpp"
#include "local_library/scan_orchestration/scan_execution.hpp"
#include "local_library/writes/catalog_mutation_writer.hpp"
#include "local_library/writes/change_log.hpp"
#include "logging/logging.hpp"

namespace corvane::local_library::commands {
namespace {

namespace ids = local::stable_ids;
// Rows per transaction: a chunk holds the write lock for a few milliseconds.
constexpr std::int64_t kBatch = 1000;
constexpr std::string_view kUnknownAlbum = "unknown";

struct Pending {
  std::int64_t row_id = 0;
  std::string stable_id;
  std::string fingerprint;
};

std::optional<std::int64_t> pragma_value(sqlite::Database& db, std::string_view pragma) {
  auto value = db.query_one<std::int64_t>(fmt::format("PRAGMA {}", pragma));
  return value ? std::optional<std::int64_t>(*value) : std::nullopt;
}

// SQLite's cache size counts KiB when negative and pages otherwise.
std::int64_t cache_kib(sqlite::Database& db, std::int64_t cache_size) {
  if (cache_size < 0) return -cache_size;
  return cache_size * pragma_value(db, "page_size").value_or(4096) / 1024;
}

// The ids are hashes, so a chunk's inserts land on pages all over the stable-id index, and past
// a few thousand rows most pages a chunk writes are that index's. For the backfill the caller's
// connection gets a page cache that holds the index of a large catalogue (SQLite's default 2 MB
// holds a fifth of it at 100,000 tracks, so every chunk read its pages back), and an automatic
// checkpoint that waits for the log's hard bound: at the library connection's 200 pages every
// chunk passed it, and each chunk copied and synced the index pages the next one writes again.
// A connection already past either is left as it is; both are put back when the backfill ends.
class BackfillConnectionSettings {
 public:
  explicit BackfillConnectionSettings(sqlite::Database& db) : db_(db) {
    if (auto kept = pragma_value(db, "cache_size"); kept && cache_kib(db, *kept) < kCacheKib) {
      if (db.exec(fmt::format("PRAGMA cache_size = -{}", kCacheKib))) cache_size_ = *kept;
    }
    // 0 (none, or a log hook of the caller's own) is left alone.
    if (auto kept = pragma_value(db, "wal_autocheckpoint"); kept && *kept > 0 && *kept < kAutocheckpointPages) {
      if (db.exec(fmt::format("PRAGMA wal_autocheckpoint = {}", kAutocheckpointPages))) autocheckpoint_ = *kept;
    }
  }
  ~BackfillConnectionSettings() {
    if (cache_size_) (void)db_.exec(fmt::format("PRAGMA cache_size = {}", *cache_size_));
    if (autocheckpoint_) (void)db_.exec(fmt::format("PRAGMA wal_autocheckpoint = {}", *autocheckpoint_));
  }
  BackfillConnectionSettings(const BackfillConnectionSettings&) = delete;
  BackfillConnectionSettings& operator=(const BackfillConnectionSettings&) = delete;

 private:
  static constexpr std::int64_t kCacheKib = 8192;
  static constexpr std::int64_t kAutocheckpointPages = local::db::WalCheckpointer::kHardLimitPages;

  sqlite::Database& db_;
  std::optional<std::int64_t> cache_size_;
  std::optional<std::int64_t> autocheckpoint_;
};

Error prefixed(std::string_view prefix, const Error& error) { return Error(std::string(prefix) + error.message); }

template <typename T>
T read_or(const sqlite::Statement& statement, int column, T fallback) {
  auto value = statement.read<T>(column);
  return value ? std::move(*value) : std::move(fallback);
}

// Runs `sql` and hands every row to `on_row`; the three texts prefix the database's error.
struct QueryTexts {
  std::string_view prepare, query, row;
};
template <typename OnRow>
Status for_each_row(sqlite::Database& db, std::string_view sql, const QueryTexts& texts, OnRow on_row) {
  auto statement = db.prepare(sql);
  if (!statement) return prefixed(texts.prepare, statement.error());
  bool first = true;
  while (true) {
    auto has_row = statement->step();
    if (!has_row) return prefixed(first ? texts.query : texts.row, has_row.error());
    first = false;
    if (!*has_row) return {};
    on_row(*statement);
  }
}

Result<std::unordered_map<std::int64_t, std::string>> stored_album_fingerprints(sqlite::Database& db,
                                                                                 const QueryTexts& texts) {
  std::unordered_map<std::int64_t, std::string> map;
  auto read = for_each_row(db, "SELECT row_id, fingerprint FROM stable_ids WHERE entity_type = 'album'", texts,
                           [&](const sqlite::Statement& row) {
                             map.emplace(read_or<std::int64_t>(row, 0, 0), read_or<std::string>(row, 1, ""));
                           });
  if (!read) return std::move(read).error();
  return map;
}

std::string album_row_fingerprint(const ids::AlbumIdentityRow& row) {
  return ids::fingerprint_album(row.album_artist_name, row.title, row.year,
                                local::identity::identity_key_is_dsd(row.identity_key));
}

std::string track_fingerprint(const ids::TrackPlaceRow& row, const std::unordered_map<std::int64_t, std::string>& albums) {
  const auto album = row.album_id ? albums.find(*row.album_id) : albums.end();
  const std::string component = album != albums.end() ? album->second : std::string(kUnknownAlbum);
  return ids::fingerprint_track(component, row.disc_number, row.track_number, row.title);
}

ids::RowReadTexts read_texts(const QueryTexts& texts) { return {texts.prepare, texts.query, texts.row}; }

struct PhaseTexts {
  std::string_view entity;
  std::string_view suspended;
  QueryTexts pending;
  std::string_view begin, insert, commit;
};

// Every commit writes each page its chunk changed. Read in row-id order, a chunk stays on a few
// pages of the row-id indexes, but its ids are hashes and land all over the id index: about half
// a page per row at 100,000 tracks, a share that grows with the catalogue. Within runs of
// consecutive rows the rows are put in id order instead, so that a chunk covers a narrow band of
// both indexes; runs of sqrt(rows / batch) chunks keep the two bands about as wide. The sort is
// stable: of two rows with one id the earlier still gets it.
void order_chunks_for_locality(std::vector<Pending>& pending, std::size_t batch) {
  const auto chunks = static_cast<double>(pending.size()) / static_cast<double>(batch);
  const auto run = batch * static_cast<std::size_t>(std::max(1.0, std::round(std::sqrt(chunks))));
  for (auto start = pending.begin(); start != pending.end();) {
    const auto end = start + static_cast<std::ptrdiff_t>(std::min(run, static_cast<std::size_t>(pending.end() - start)));
    std::stable_sort(start, end, [](const Pending& a, const Pending& b) { return a.stable_id < b.stable_id; });
    start = end;
  }
}

// Inserts the pending ids chunk by chunk; false when a scan of another caller stopped it.
Result<bool> insert_in_chunks(sqlite::Database& db, std::vector<Pending> pending, const PhaseTexts& texts,
                              std::int64_t batch, std::int64_t now, BackfillCaller caller,
                              local::interactive::InteractiveMode& user) {
  order_chunks_for_locality(pending, static_cast<std::size_t>(batch));
  const std::string insert = fmt::format(
      "INSERT OR IGNORE INTO stable_ids(stable_id, entity_type, row_id, fingerprint, created_at) "
      "VALUES(?1, '{}', ?2, ?3, ?4)",
      texts.entity);
  for (std::size_t start = 0; start < pending.size(); start += static_cast<std::size_t>(batch)) {
    if (caller.scan_of_another_caller()) {
      CORVANE_LOG_INFO(kCommandsTarget, "{}", texts.suspended);
      return false;
    }
    auto transaction = sqlite::Transaction::begin(db);
    if (!transaction) return prefixed(texts.begin, transaction.error());
    const std::size_t end = std::min(pending.size(), start + static_cast<std::size_t>(batch));
    for (std::size_t i = start; i < end; ++i) {
      if (auto inserted = db.execute(insert, pending[i].stable_id, pending[i].row_id, pending[i].fingerprint, now);
          !inserted) {
        return prefixed(texts.insert, inserted.error());
      }
    }
    if (auto committed = transaction->commit(); !committed) return prefixed(texts.commit, committed.error());
    local::interactive::yield_for_interactive(user);
  }
  return true;
}

Pending pending_row(std::string_view entity, std::int64_t row_id, std::string fingerprint) {
  return {row_id, ids::make_stable_id(entity, fingerprint), std::move(fingerprint)};
}

struct StoredMapping {
  std::string entity_type;
  std::int64_t row_id = 0;
  std::string fingerprint;
};

// The statement is finished before the caller writes.
Result<std::optional<StoredMapping>> stored_mapping(sqlite::Database& db, std::string_view stable_id) {
  constexpr std::string_view kFailed = "stable_id lookup for reconcile failed: ";
  auto statement = db.prepare("SELECT entity_type, row_id, fingerprint FROM stable_ids WHERE stable_id = ?1");
  if (!statement) return prefixed(kFailed, statement.error());
  if (auto bound = statement->bind_all(std::string(stable_id)); !bound) return prefixed(kFailed, bound.error());
  auto has_row = statement->step();
  if (!has_row) return prefixed(kFailed, has_row.error());
  if (!*has_row) return std::optional<StoredMapping>();
  return std::optional<StoredMapping>(StoredMapping{read_or<std::string>(*statement, 0, ""),
                                                    read_or<std::int64_t>(*statement, 1, 0),
                                                    read_or<std::string>(*statement, 2, "")});
}

Status give_missing_stable_ids(sqlite::Database& db, BackfillCaller caller, local::interactive::InteractiveMode& user) {
  const auto batch = static_cast<std::int64_t>(local::interactive::scan_batch_limit(user, kBatch));
  const std::int64_t now = ids::stable_id_timestamp();

  std::vector<Pending> albums;
  const PhaseTexts album_texts{
      "album", "stable-id backfill suspended mid-album-batch \u2014 scan in progress; remainder deferred",
      {"prepare albums backfill (incremental) failed: ", "query albums backfill (incremental) failed: ",
       "albums row read failed: "},
      "album stable-id batch tx begin failed: ", "album stable-id batch insert failed: ",
      "album stable-id batch commit failed: "};
  auto album_rows = ids::read_album_identities(db, ids::RowCoverage::rows_without_stable_id, read_texts(album_texts.pending));
  if (!album_rows) return std::move(album_rows).error();
  for (const auto& row : *album_rows) albums.push_back(pending_row("album", row.id, album_row_fingerprint(row)));
  auto went_on = insert_in_chunks(db, std::move(albums), album_texts, batch, now, caller, user);
  if (!went_on) return std::move(went_on).error();
  if (!*went_on) return {};

  std::vector<Pending> artists;
  const PhaseTexts artist_texts{
      "artist", "stable-id backfill suspended mid-artist-batch \u2014 scan in progress; remainder deferred",
      {"prepare artists backfill (incremental) failed: ", "query artists backfill (incremental) failed: ",
       "artists row read failed: "},
      "artist stable-id batch tx begin failed: ", "artist stable-id batch insert failed: ",
      "artist stable-id batch commit failed: "};
  auto artist_rows = ids::read_artist_names(db, ids::RowCoverage::rows_without_stable_id, read_texts(artist_texts.pending));
  if (!artist_rows) return std::move(artist_rows).error();
  for (const auto& row : *artist_rows) artists.push_back(pending_row("artist", row.id, ids::fingerprint_artist(row.name)));
  went_on = insert_in_chunks(db, std::move(artists), artist_texts, batch, now, caller, user);
  if (!went_on) return std::move(went_on).error();
  if (!*went_on) return {};

  // Tracks take their album's stored fingerprint, so an album edited after its id was made
  // passes the fingerprint of its id on.
  auto album_fingerprints = stored_album_fingerprints(
      db, {"prepare album fp map (incremental) failed: ", "query album fp map (incremental) failed: ",
           "album fp row read failed: "});
  if (!album_fingerprints) return std::move(album_fingerprints).error();
  std::vector<Pending> tracks;
  const PhaseTexts track_texts{
      "track", "stable-id backfill suspended mid-track-batch \u2014 scan in progress; remainder deferred",
      {"prepare tracks backfill (incremental) failed: ", "query tracks backfill (incremental) failed: ",
       "tracks row read failed: "},
      "track stable-id batch tx begin failed: ", "track stable-id batch insert failed: ",
      "track stable-id batch commit failed: "};
  auto track_rows = ids::read_track_places(db, ids::RowCoverage::rows_without_stable_id, read_texts(track_texts.pending));
  if (!track_rows) return std::move(track_rows).error();
  for (const auto& row : *track_rows) {
    tracks.push_back(pending_row("track", row.id, track_fingerprint(row, *album_fingerprints)));
  }
  went_on = insert_in_chunks(db, std::move(tracks), track_texts, batch, now, caller, user);
  if (!went_on) return std::move(went_on).error();
  if (!*went_on) return {};
  return set_library_meta_value(db, "stable_ids_backfilled", "1");
}

}  // namespace

// One passive checkpoint for the whole backfill rather than one per chunk: each waits for the
// disk, and the connection's automatic checkpoint keeps the log bounded meanwhile.
Status run_stable_id_backfill_incremental(sqlite::Database& db, BackfillCaller caller,
                                          local::interactive::InteractiveMode& user) {
  if (caller.scan_of_another_caller()) {
    CORVANE_LOG_INFO(kCommandsTarget, "stable-id backfill skipped \u2014 scan in progress");
    return {};
  }
  Status given = [&] {
    const BackfillConnectionSettings settings(db);
    return give_missing_stable_ids(db, caller, user);
  }();
  (void)db.exec("PRAGMA wal_checkpoint(PASSIVE);");
  return given;
}

Status refresh_stable_id_mappings(sqlite::Database& db, BackfillCaller caller,
                                  local::interactive::InteractiveMode& user) {
  return run_stable_id_backfill_incremental(db, caller, user);
}

Result<std::int64_t> repoint_merged_album_stable_ids(const std::vector<std::pair<std::string, std::string>>& merges) {
  if (merges.empty()) return std::int64_t{0};
  auto db = library_sqlite::open_library_connection(false);
  if (!db) return std::move(db).error();
  const std::int64_t now = ids::stable_id_timestamp();
  for (const auto& [old_id, survivor] : merges) {
    if (auto mapped = db->execute("INSERT OR REPLACE INTO legacy_id_map(legacy_id, local_stable_id, entity_type, "
                                  "mapped_at) VALUES (?1, ?2, 'album', ?3)",
                                  old_id, survivor, now);
        !mapped) {
      return prefixed("legacy_id_map album insert failed: ", mapped.error());
    }
    // Ids merged into the old one earlier now follow it to the survivor: a chain of merges
    // (A into B, then B into C) leaves A resolving to C.
    if (auto followed = db->execute("UPDATE legacy_id_map SET local_stable_id = ?2, mapped_at = ?3 "
                                    "WHERE entity_type = 'album' AND local_stable_id = ?1 AND legacy_id <> ?2",
                                    old_id, survivor, now);
        !followed) {
      return prefixed("legacy_id_map album chain update failed: ", followed.error());
    }
    if (auto logged = db->execute("INSERT INTO catalog_changes(entity_type, stable_id, op, at) "
                                  "VALUES ('album', ?1, 'delete', ?2)",
                                  old_id, now);
        !logged) {
      return prefixed("catalog_changes album delete failed: ", logged.error());
    }
    if (auto deleted = db->execute("DELETE FROM stable_ids WHERE stable_id = ?1", old_id); !deleted) {
      return prefixed("stable_ids album delete failed: ", deleted.error());
    }
  }
  return bump_catalog_version(*db);
}

Status repoint_merged_track_stable_ids(local_core_adapter::LocalCoreHandle& core,
                                       const std::vector<std::pair<std::int64_t, std::int64_t>>& merges) {
  if (merges.empty()) return {};
  auto db = open_db(core);
  if (!db) return std::move(db).error();
  const std::int64_t now = ids::stable_id_timestamp();
  for (const auto& [merged_row, surviving_row] : merges) {
    auto old_id = stable_id_for_row(*db, "track", merged_row);
    if (!old_id) return std::move(old_id).error();
    if (!*old_id) continue;
    auto survivor = stable_id_for_row(*db, "track", surviving_row);
    if (!survivor) return std::move(survivor).error();
    const std::string target = survivor->value_or(**old_id);
    if (auto mapped = db->execute("INSERT OR REPLACE INTO legacy_id_map(legacy_id, local_stable_id, entity_type, "
                                  "mapped_at) VALUES (?1, ?2, 'track', ?3)",
                                  **old_id, target, now);
        !mapped) {
      return prefixed("legacy_id_map insert failed: ", mapped.error());
    }
    if (target != **old_id) {
      if (auto followed = db->execute("UPDATE legacy_id_map SET local_stable_id = ?2, mapped_at = ?3 "
                                      "WHERE entity_type = 'track' AND local_stable_id = ?1 AND legacy_id <> ?2",
                                      **old_id, target, now);
          !followed) {
        return prefixed("legacy_id_map chain update failed: ", followed.error());
      }
    }
    if (auto deleted = db->execute("DELETE FROM stable_ids WHERE entity_type = 'track' AND row_id = ?1", merged_row);
        !deleted) {
      return prefixed("stable_ids delete failed: ", deleted.error());
    }
    if (auto logged = db->execute("INSERT INTO catalog_changes(entity_type, stable_id, op, at) "
                                  "VALUES ('track', ?1, 'delete', ?2)",
                                  **old_id, now);
        !logged) {
      return prefixed("catalog_changes delete failed: ", logged.error());
    }
  }
  (void)bump_catalog_version(*db);
  return {};
}

Result<LiveFingerprintMaps> build_live_fingerprint_maps(sqlite::Database& db) {
  LiveFingerprintMaps maps;
  auto album_rows = ids::read_album_identities(
      db, ids::RowCoverage::all_rows,
      {"prepare live album fp map failed: ", "query live album fp map failed: ", "live album fp row failed: "});
  if (!album_rows) return std::move(album_rows).error();
  for (const auto& row : *album_rows) maps.album_rows.emplace(album_row_fingerprint(row), row.id);
  auto artist_rows = ids::read_artist_names(
      db, ids::RowCoverage::all_rows,
      {"prepare live artist fp map failed: ", "query live artist fp map failed: ", "live artist fp row failed: "});
  if (!artist_rows) return std::move(artist_rows).error();
  for (const auto& row : *artist_rows) maps.artist_rows.emplace(ids::fingerprint_artist(row.name), row.id);
  auto albums = stored_album_fingerprints(
      db, {"prepare album row fp map failed: ", "query album row fp map failed: ", "album row fp read failed: "});
  if (!albums) return std::move(albums).error();
  auto track_rows = ids::read_track_places(
      db, ids::RowCoverage::all_rows,
      {"prepare live track fp map failed: ", "query live track fp map failed: ", "live track fp row failed: "});
  if (!track_rows) return std::move(track_rows).error();
  for (const auto& row : *track_rows) maps.track_rows.emplace(track_fingerprint(row, *albums), row.id);
  return maps;
}

std::optional<std::int64_t> live_row_for_fingerprint(std::string_view entity_type, const std::string& fingerprint,
                                                     const LiveFingerprintMaps& maps) {
  const std::unordered_map<std::string, std::int64_t>* map = nullptr;
  if (entity_type == "album") map = &maps.album_rows;
  if (entity_type == "artist") map = &maps.artist_rows;
  if (entity_type == "track") map = &maps.track_rows;
  if (map == nullptr) return std::nullopt;
  const auto found = map->find(fingerprint);
  return found == map->end() ? std::nullopt : std::optional<std::int64_t>(found->second);
}

Result<bool> reconcile_stable_id_by_stable_id(local_core_adapter::LocalCoreHandle& core, std::string_view stable_id) {
  auto db = open_db(core);
  if (!db) return std::move(db).error();
  auto stored = stored_mapping(*db, stable_id);
  if (!stored) return std::move(stored).error();
  if (!*stored) return false;
  const auto& [entity, row_id, fingerprint] = **stored;
  auto exists = entity_row_exists(*db, entity, row_id);
  if (!exists) return std::move(exists).error();
  if (*exists) return false;
  auto maps = build_live_fingerprint_maps(*db);
  if (!maps) return std::move(maps).error();
  auto transaction = sqlite::Transaction::begin(*db);
  if (!transaction) return prefixed("single stable_id reconcile tx begin failed: ", transaction.error());
  if (const auto live = live_row_for_fingerprint(entity, fingerprint, *maps)) {
    if (auto moved = db->execute("UPDATE stable_ids SET row_id = ?1 WHERE stable_id = ?2", *live, std::string(stable_id));
        !moved) {
      return prefixed("single stable_id repoint failed: ", moved.error());
    }
  } else if (auto deleted = db->execute("DELETE FROM stable_ids WHERE stable_id = ?1", std::string(stable_id));
             !deleted) {
    return prefixed("single stable_id delete failed: ", deleted.error());
  }
  if (auto committed = transaction->commit(); !committed) {
    return prefixed("single stable_id reconcile tx commit failed: ", committed.error());
  }
  return true;
}

}  // namespace corvane::local_library::commands
