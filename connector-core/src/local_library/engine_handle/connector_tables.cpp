#include "local_library/engine_handle/connector_tables.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "corvane-local/catalog/catalog_meta.hpp"
#include "corvane-local/db/migrate.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "local_library/writes/change_log.hpp"
#include "logging/logging.hpp"

namespace corvane::local_library::connector_tables {
namespace {

constexpr std::string_view kConnectorTablesTarget = "local_library::commands";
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
-- The unique constraint's index answers the lookups by entity and row; catalogues laid before
-- had a second index of the same columns, which every stable id written also paid for.
DROP INDEX IF EXISTS idx_stable_ids_lookup;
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
  return migrate::table_exists(db, table).value_or(false);
}

Status prefixed(Status status, std::string_view prefix) {
  if (status) return status;
  return Error(std::string(prefix) + status.error().message);
}

// The enrichment's failure counting on albums and artists, added where the table exists.
Status add_enrichment_columns(sqlite::Database& db) {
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
  return {};
}

}  // namespace

Status create_tables(sqlite::Database& db) {
  if (auto made = prefixed(db.exec(kOverlayTables), "schema setup failed: "); !made) return made;
  return prefixed(db.exec(kHealthTable), "schema setup failed: ");
}

Status lay_change_triggers(sqlite::Database& db) {
  for (std::string_view table : {"albums", "artists", "tracks"}) {
    if (table_present(db, table)) continue;
    CORVANE_LOG_DEBUG(kConnectorTablesTarget, "deferring catalog triggers: core table {} not present yet", table);
    return {};
  }
  return prefixed(db.exec(commands::catalog_change_triggers_sql()), "trigger setup failed: ");
}

Status lay_and_migrate(sqlite::Database& db) {
  if (auto made = prefixed(db.exec(kOverlayTables), "schema setup failed: "); !made) return made;
  if (auto made = prefixed(local::catalog::create_library_meta_table(db), "schema setup failed: "); !made) return made;
  if (auto made = prefixed(db.exec(kHealthTable), "schema setup failed: "); !made) return made;
  if (auto seeded = prefixed(local::catalog::seed_catalog_version(db), "seed catalog_version failed: "); !seeded) {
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
  if (auto added = add_enrichment_columns(db); !added) return added;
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

}  // namespace corvane::local_library::connector_tables
