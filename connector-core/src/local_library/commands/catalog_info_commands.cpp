#include "local_library/commands/catalog_info_commands.hpp"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane-local/catalog/model.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "local_library/upkeep/background_freshness.hpp"
#include "local_library/reads/boot_catalog_snapshot.hpp"
#include "local_library/writes/catalog_mutation_writer.hpp"
#include "local_library/writes/catalog_wipe_marker.hpp"
#include "local_library/writes/change_log.hpp"
#include "local_library/commands/catalog_stats.hpp"
#include "local_library/commands/library_reads.hpp"
#include "local_library/engine_handle/library_listener.hpp"
#include "local_library/engine_handle/library_write_init.hpp"
#include "local_library/scan_orchestration/scan_session.hpp"
#include "local_library/scan_orchestration/scan_storage_stall_json.hpp"
#include "local_library/sources/source_walk_state.hpp"
#include "local_library/sources/sources.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"

namespace corvane::local_library::commands {
namespace {

nlohmann::json full_resync(std::int64_t version) {
  return nlohmann::json{{"added", nlohmann::json::array()},
                        {"fullResync", true},
                        {"removed", nlohmann::json::array()},
                        {"updated", nlohmann::json::array()},
                        {"version", version}};
}

bool rebuild_under_way(local_core_adapter::LocalCoreHandle& core) {
  return core.wipe_rebuild_active.load() || catalog_wipe_marker::wipe_marker_in_flight();
}

nlohmann::json migration_pending_reply(local_core_adapter::LocalCoreHandle& core, const std::string& message) {
  const bool rebuilding = rebuild_under_way(core);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return nlohmann::json{{"status", "ok"},
                        {"message", message},
                        {"lastRunAt", now},
                        {"mappedLegacyCount", 0},
                        {"unresolvedLegacyCount", 0},
                        {"migrationPending", true},
                        {"rebuilding", rebuilding},
                        {"code", rebuilding ? "library_rebuilding" : "library_upgrade_pending"}};
}

nlohmann::json nullable_text(sqlite::Statement& row, int column) {
  if (row.is_null(column)) return nullptr;
  return row.get_text(column);
}

nlohmann::json nullable_int(sqlite::Statement& row, int column) {
  if (row.is_null(column)) return nullptr;
  return row.get_int64(column);
}

nlohmann::json empty_source_labels_json() {
  nlohmann::json labels = nlohmann::json::array();
  auto registered = sources::read_sources_json();
  if (!registered) return labels;
  for (const auto& source : *registered) {
    if (source_walk_state::source_completed_empty_walk_is_current(source)) labels.push_back(source.label);
  }
  return labels;
}

// The freshness pass keeps its stamps by folder: its map names each source by its path, and so
// does the entry's "sourceId".
nlohmann::json last_verified_json(local_core_adapter::LocalCoreHandle& core) {
  nlohmann::json list = nlohmann::json::array();
  auto entries = background_freshness::source_last_verified_map(core);
  if (!entries) return list;
  for (const auto& [path, at] : *entries) list.push_back(nlohmann::json{{"sourceId", path}, {"lastVerifiedAt", at}});
  return list;
}

}  // namespace

Result<nlohmann::json> local_library_get_version(local_core_adapter::LocalCoreHandle& core) {
  if (boot_catalog_snapshot::held_answers_apply(core)) {
    return boot_catalog_snapshot::build_get_version_held_snapshot_payload(core.boot_snapshot);
  }
  return with_catalog_read<nlohmann::json>(core, [](sqlite::Database& db) -> Result<nlohmann::json> {
    auto version = catalog_version(db);
    if (!version) return std::move(version).error();
    return nlohmann::json{{"version", *version}};
  });
}

Result<nlohmann::json> read_catalog_diff(sqlite::Database& db, std::optional<std::int64_t> since_version) {
  auto version = catalog_version(db);
  if (!version) return std::move(version).error();
  if (!since_version) return full_resync(*version);
  auto oldest = db.query_one<std::optional<std::int64_t>>("SELECT MIN(version) FROM catalog_changes");
  if (!oldest) return Error("diff min version read failed: " + oldest.error().message);
  if (*oldest && *since_version < **oldest) return full_resync(*version);

  auto statement = db.prepare(
      "SELECT version, entity_type, stable_id, op, at FROM catalog_changes WHERE version > ?1 ORDER BY version ASC");
  if (!statement) return Error("prepare diff query failed: " + statement.error().message);
  if (auto bound = statement->bind(1, *since_version); !bound) return Error("query diff failed: " + bound.error().message);
  nlohmann::json added = nlohmann::json::array();
  nlohmann::json updated = nlohmann::json::array();
  nlohmann::json removed = nlohmann::json::array();
  while (true) {
    auto has_row = statement->step();
    if (!has_row) return Error("query diff failed: " + has_row.error().message);
    if (!*has_row) break;
    contracts::DiffItem item;
    if (auto read = statement->read_all_checked(item.version, item.entity_type, item.id, item.op, item.at);
        !read) {
      return Error("read diff row failed: " + read.error().message);
    }
    nlohmann::json& into = item.op == "insert" ? added : item.op == "delete" ? removed : updated;
    into.push_back(contracts::to_json(item));
  }
  return nlohmann::json{{"added", std::move(added)},
                        {"removed", std::move(removed)},
                        {"updated", std::move(updated)},
                        {"version", *version}};
}

Result<nlohmann::json> local_library_get_diff(local_core_adapter::LocalCoreHandle& core,
                                              std::optional<std::int64_t> since_version) {
  {
    auto db = open_db(core);
    if (!db) return std::move(db).error();
    if (auto trimmed = trim_catalog_changes(*db); !trimmed) return std::move(trimmed).error();
  }
  return with_catalog_read<nlohmann::json>(
      core, [since_version](sqlite::Database& db) { return read_catalog_diff(db, since_version); });
}

nlohmann::json local_library_get_capabilities() {
  return nlohmann::json{{"enrichment", true},         {"bulkRepair", true},        {"duplicateManagement", true},
                        {"folderManagement", true},   {"scanStatus", true},        {"artworkManagement", true},
                        {"maintenanceAvailable", true}, {"cleanupMissingFiles", true}};
}

Result<nlohmann::json> local_library_get_health_status(local_core_adapter::LocalCoreHandle& core) {
  if (auto pending = library_migration_pending_message(core)) return migration_pending_reply(core, *pending);
  auto db = open_db(core);
  if (!db) return std::move(db).error();
  auto row = db->prepare(
      "SELECT status, message, last_run_at, mapped_legacy_count, unresolved_legacy_count FROM local_library_health "
      "WHERE id = 1");
  if (!row) return Error("health status read failed: " + row.error().message);
  auto has_row = row->step();
  if (!has_row) return Error("health status read failed: " + has_row.error().message);
  if (!*has_row) return Error("health status read failed: " + std::string(sqlite::kNoRowsText));
  std::string status = row->get_text(0);
  if (scan_session::library_scan_session_active(core) && (status == "degraded" || status == "failed")) status = "ok";
  nlohmann::json reply{{"status", status},
                       {"message", nullable_text(*row, 1)},
                       {"lastRunAt", nullable_int(*row, 2)},
                       {"mappedLegacyCount", row->get_int64(3)},
                       {"unresolvedLegacyCount", row->get_int64(4)}};
  auto zero_present = count_albums_with_zero_present_tracks(*db);
  if (!zero_present) return std::move(zero_present).error();
  reply["albumsWithZeroPresentTracks"] = *zero_present;
  reply["empty_sources_count"] = source_walk_state::completed_empty_source_count();
  reply["empty_source_labels"] = empty_source_labels_json();
  reply["session_backoffs"] = scan_storage_stall::active_session_backoffs_json(core.scan_stalls);
  reply["session_backoff_active"] = scan_storage_stall::session_backoff_active_for_any_source(core.scan_stalls);
  reply["source_last_verified"] = last_verified_json(core);
  return reply;
}

}  // namespace corvane::local_library::commands
