#include "local_library/library_write_init.hpp"

#include <atomic>
#include <thread>
#include <variant>

#include "common/poison_mutex.hpp"
#include "corvane-local/catalog/catalog_meta.hpp"
#include "corvane-local/db/connection.hpp"
#include "corvane-local/db/migrate.hpp"
#include "local_library/catalog_init_gate.hpp"
#include "local_library/change_log.hpp"
#include "local_library/catalog_wipe_marker.hpp"
#include "local_library/local_core_adapter.hpp"
#include "local_library/local_core_handle.hpp"
#include "logging/logging.hpp"

namespace corvane::local_library::commands {
namespace {

constexpr std::string_view kLibraryWriteInitTarget = "local_library::commands";
namespace migrate = local::db::migrate;

constexpr std::string_view kOverlayTables = R"(
CREATE TABLE IF NOT EXISTS stable_ids (
  stable_id TEXT PRIMARY KEY,
  entity_type TEXT NOT NULL,
  row_id INTEGER NOT NULL,
  fingerprint TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  UNIQUE(entity_type, row_id)
);
CREATE INDEX IF NOT EXISTS idx_stable_ids_lookup ON stable_ids(entity_type, row_id);
CREATE TABLE IF NOT EXISTS stable_id_aliases (
  fingerprint TEXT PRIMARY KEY,
  canonical_stable_id TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS legacy_id_map (
  legacy_id TEXT PRIMARY KEY,
  local_stable_id TEXT NOT NULL,
  entity_type TEXT NOT NULL,
  mapped_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS catalog_changes (
  version INTEGER PRIMARY KEY AUTOINCREMENT,
  entity_type TEXT NOT NULL,
  stable_id TEXT NOT NULL,
  op TEXT NOT NULL,
  at INTEGER NOT NULL
);
)";

constexpr std::string_view kHealthTable = R"(
CREATE TABLE IF NOT EXISTS local_library_health (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  status TEXT NOT NULL,
  message TEXT,
  last_run_at INTEGER,
  mapped_legacy_count INTEGER NOT NULL DEFAULT 0,
  unresolved_legacy_count INTEGER NOT NULL DEFAULT 0
);)";

bool table_present(sqlite::Database& db, std::string_view table) {
  return local::db::migrate::table_exists(db, table).value_or(false);
}

Status prefixed(Status status, std::string_view prefix) {
  if (status) return status;
  return Error(std::string(prefix) + status.error().message);
}

// The change log's triggers need the engine's tables; a later overlay run lays them.
Status lay_change_triggers(sqlite::Database& db) {
  for (std::string_view table : {"albums", "artists", "tracks"}) {
    if (table_present(db, table)) continue;
    CORVANE_LOG_DEBUG(kLibraryWriteInitTarget, "deferring catalog triggers: core table {} not present yet", table);
    return {};
  }
  return prefixed(db.exec(catalog_change_triggers_sql()), "trigger setup failed: ");
}

// Marks the initialisation as running on this thread for as long as it is in scope.
struct RunningOn {
  explicit RunningOn(std::atomic<std::thread::id>& slot) : slot(slot) { slot.store(std::this_thread::get_id()); }
  ~RunningOn() { slot.store(std::thread::id{}); }
  RunningOn(const RunningOn&) = delete;
  RunningOn& operator=(const RunningOn&) = delete;
  std::atomic<std::thread::id>& slot;
};

}  // namespace

bool write_init_ok(const local_core_adapter::LocalCoreHandle& core) { return core.write_init.write_ok.load(); }
bool read_init_ok(const local_core_adapter::LocalCoreHandle& core) { return core.write_init.read_ok.load(); }

Status mark_library_read_degraded(local_core_adapter::LocalCoreHandle& core, std::string_view message) {
  auto guard = core.write_init.migration_pending.lock();
  if (guard.was_poisoned()) return Error("library migration state lock poisoned: " + std::string(kPoisonedLockText));
  *guard = std::string(message);
  return {};
}

std::optional<std::string> library_migration_pending_message(local_core_adapter::LocalCoreHandle& core) {
  auto guard = core.write_init.migration_pending.lock();
  if (guard.was_poisoned()) return std::nullopt;
  return *guard;
}

Status ensure_library_write_initialized(local_core_adapter::LocalCoreHandle& core) {
  WriteInitState& state = core.write_init;
  if (core.wipe_rebuild_active.load() || catalog_wipe_marker::wipe_marker_in_flight()) {
    return Error(std::string(kRebuildingError));
  }
  if (state.write_ok.load()) return {};
  if (auto pending = library_migration_pending_message(core)) return Error("library upgrade pending: " + *pending);
  auto guard = state.outcome.lock();
  if (guard.was_poisoned()) return Error("library write init lock poisoned: " + std::string(kPoisonedLockText));
  if (std::holds_alternative<WriteInitNotRun>(*guard)) {
    Status ran = [&] {
      const RunningOn running{state.running_on};
      return run_library_write_init(core);
    }();
    *guard = ran ? WriteInitOutcome{WriteInitSucceeded{}} : WriteInitOutcome{ran.error().message};
  }
  if (auto* failure = std::get_if<std::string>(&*guard)) return Error(*failure);
  state.write_ok.store(true);
  state.read_ok.store(true);
  local_core_adapter::signal_catalog_browse_ready(core);
  return {};
}

Status ensure_library_read_initialized(local_core_adapter::LocalCoreHandle& core) {
  WriteInitState& state = core.write_init;
  if (core.wipe_rebuild_active.load() || catalog_wipe_marker::wipe_marker_in_flight()) {
    return Error(std::string(kRebuildingError));
  }
  if (state.read_ok.load() || state.write_ok.load()) return {};
  auto started = local_core_adapter::init_local_core_for_startup(core);
  if (!started) return std::move(started).error();
  if (*started) {
    (void)mark_library_read_degraded(core, (*started)->error);
    state.read_ok.store(true);
    auto guard = state.outcome.lock();
    if (!guard.was_poisoned()) *guard = WriteInitOutcome{"library upgrade pending: " + (*started)->error};
    return {};
  }
  if (auto overlaid = finish_library_write_overlay(); !overlaid) return overlaid;
  {
    auto guard = state.outcome.lock();
    if (!guard.was_poisoned()) *guard = WriteInitOutcome{WriteInitSucceeded{}};
  }
  state.write_ok.store(true);
  state.read_ok.store(true);
  local_core_adapter::signal_catalog_browse_ready(core);
  return {};
}

void reset_library_write_initialized(local_core_adapter::LocalCoreHandle& core) {
  WriteInitState& state = core.write_init;
  state.write_ok.store(false);
  state.read_ok.store(false);
  {
    auto guard = state.migration_pending.lock();
    if (!guard.was_poisoned()) *guard = std::nullopt;
  }
  catalog_init_gate::set_quietly(core, catalog_init_gate::GateState::Pending);
  // Called from within the initialisation on its own thread (a rebuild while it opens): the
  // outcome is still "not run" and the initialisation records its own when the open returns.
  if (state.running_on.load() == std::this_thread::get_id()) return;
  auto guard = state.outcome.lock();
  if (!guard.was_poisoned()) *guard = WriteInitNotRun{};
}

Status run_library_write_init(local_core_adapter::LocalCoreHandle& core) {
  auto started = local_core_adapter::init_local_core_for_startup(core);
  if (!started) return std::move(started).error();
  if (*started) return Error("library upgrade pending: " + (*started)->error);
  return finish_library_write_overlay();
}

Status finish_library_write_overlay() {
  auto opened = local::db::open_connection(local_core_adapter::local_core_db_path());
  if (!opened) return std::move(opened).error();
  sqlite::Database& db = *opened;
  if (auto made = prefixed(db.exec(kOverlayTables), "schema setup failed: "); !made) return made;
  if (auto made = prefixed(local::catalog::create_library_meta_table(db), "schema setup failed: "); !made) return made;
  if (auto made = prefixed(db.exec(kHealthTable), "schema setup failed: "); !made) return made;
  if (auto seeded = prefixed(local::catalog::seed_catalog_version(db),
                             "seed catalog_version failed: ");
      !seeded) {
    return seeded;
  }
  // A fresh log numbers its first change above the seeded version: a client holding that
  // version must still see the first change in its diff.
  if (auto seeded = prefixed(local::catalog::seed_change_numbering_from_catalog_version(db),
                             "seed catalog_changes numbering failed: ");
      !seeded) {
    return seeded;
  }
  if (auto seeded = prefixed(db.exec("INSERT OR IGNORE INTO local_library_health(id, status, message, last_run_at, "
                                     "mapped_legacy_count, unresolved_legacy_count) VALUES (1, 'unknown', NULL, NULL, 0, 0)"),
                             "seed local_library_health failed: ");
      !seeded) {
    return seeded;
  }
  if (auto triggers = lay_change_triggers(db); !triggers) return triggers;
  (void)ensure_artist_image_columns(db);
  if (table_present(db, "albums")) {
    (void)migrate::add_column_if_not_exists(db, "albums", "record_label", "TEXT");
    if (auto added = prefixed(migrate::add_column_if_not_exists(db, "albums", "enrichment_failure_count", "INTEGER NOT NULL DEFAULT 0"),
                              "add albums.enrichment_failure_count: ");
        !added) {
      return added;
    }
    if (auto added = prefixed(migrate::add_column_if_not_exists(db, "albums", "enrichment_terminal_reason", "TEXT"),
                              "add albums.enrichment_terminal_reason: ");
        !added) {
      return added;
    }
  }
  if (table_present(db, "artists")) {
    if (auto added = prefixed(migrate::add_column_if_not_exists(db, "artists", "enrichment_failure_count", "INTEGER NOT NULL DEFAULT 0"),
                              "add artists.enrichment_failure_count: ");
        !added) {
      return added;
    }
    if (auto added = prefixed(migrate::add_column_if_not_exists(db, "artists", "enrichment_terminal_reason", "TEXT"),
                              "add artists.enrichment_terminal_reason: ");
        !added) {
      return added;
    }
  }
  return assert_enrichment_write_schema(db);
}

Status ensure_artist_image_columns(sqlite::Database& db) {
  if (auto added = prefixed(migrate::add_column_if_not_exists(db, "artists", "image_url", "TEXT"), "add artists.image_url: ");
      !added) {
    return added;
  }
  return prefixed(migrate::add_column_if_not_exists(db, "artists", "image_source", "TEXT"), "add artists.image_source: ");
}

Status assert_enrichment_write_schema(sqlite::Database& db) {
  const std::pair<std::string_view, std::string_view> needed[] = {{"albums", "enrichment_failure_count"},
                                                                  {"albums", "enrichment_terminal_reason"},
                                                                  {"artists", "enrichment_failure_count"},
                                                                  {"artists", "enrichment_terminal_reason"}};
  for (const auto& [table, column] : needed) {
    if (!table_present(db, table)) continue;
    if (migrate::column_exists(db, table, column).value_or(false)) continue;
    return Error("enrichment write schema missing " + std::string(table) + "." + std::string(column) +
                 " — 3-strike termination cannot run");
  }
  return {};
}

Status set_library_meta_value(sqlite::Database& db, std::string_view key, std::string_view value) {
  auto ran = local::catalog::write_meta_value(db, key, value);
  if (!ran) return Error("library_meta upsert failed for " + std::string(key) + ": " + ran.error().message);
  return {};
}

}  // namespace corvane::local_library::commands
