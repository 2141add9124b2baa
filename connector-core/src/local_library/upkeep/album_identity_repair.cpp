#include "local_library/upkeep/album_identity_repair.hpp"

#include <nlohmann/json.hpp>

#include "corvane-local/scanner/dedupe.hpp"
#include "local_library/engine_handle/catalog_changed_signal.hpp"
#include "local_library/engine_handle/library_sqlite.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/reads/boot_catalog_snapshot.hpp"
#include "local_library/upkeep/stable_id_upkeep.hpp"
#include "local_library/upkeep/startup_windows_album_rekey.hpp"
#include "local_library/writes/change_log.hpp"
#include "logging/logging.hpp"

namespace corvane::local_library::album_identity_repair {
namespace {

constexpr std::string_view kTarget = "local_library::album_identity_repair";

std::int64_t bump_version() {
  auto db = library_sqlite::open_library_connection(false);
  Result<std::int64_t> bumped = db ? commands::bump_catalog_version(*db) : Result<std::int64_t>(db.error());
  if (!bumped) {
    CORVANE_LOG_WARN(kTarget, "[library] album identity repair catalog_version bump failed: {}", bumped.error().message);
    return 0;
  }
  return *bumped;
}

}  // namespace

Status finish_album_identity_repair(local_core_adapter::LocalCoreHandle& core, std::string_view reason,
                                    const local::scanner::dedupe::AlbumDedupeRepairReport& report) {
  if (report.rows_rekeyed == 0 && report.albums_merged == 0) return {};
  std::int64_t version = 0;
  if (!report.stable_id_repoints.empty()) {
    auto repointed = commands::repoint_merged_album_stable_ids(report.stable_id_repoints);
    if (repointed) {
      version = *repointed;
    } else {
      CORVANE_LOG_WARN(kTarget, "[library] album identity repair stable_id repoint failed: {}",
                       repointed.error().message);
    }
  }
  if (version <= 0) version = bump_version();
  boot_catalog_snapshot::try_write_snapshot_best_effort(core, reason);

  nlohmann::json album_ids = nlohmann::json::array();
  nlohmann::json repointed_to = nlohmann::json::array();
  for (const auto& [from, to] : report.stable_id_repoints) {
    album_ids.push_back(from);
    repointed_to.push_back({{"from", from}, {"to", to}});
  }
  local_core_adapter::catalog_changed_signal::signal_catalog_changed_payload(
      core, {{"reason", std::string(reason)},
       {"catalogVersion", version},
       {"albumIds", std::move(album_ids)},
       {"repointedTo", std::move(repointed_to)},
       {"rows_rekeyed", report.rows_rekeyed},
       {"albums_merged", report.albums_merged}});
  CORVANE_LOG_INFO(kTarget,
                   "[library] album identity repair catalog invalidation reason={} catalog_version={} rekeyed={} "
                   "merged={} repoints={}",
                   reason, version, report.rows_rekeyed, report.albums_merged, report.stable_id_repoints.size());
  return {};
}

}  // namespace corvane::local_library::album_identity_repair

namespace corvane::local_library::album_identity_repair_progress {

void apply_identity_repair_fields(const Progress& progress, nlohmann::json& payload) {
  if (!progress.active.load()) return;
  payload["identity_repair_active"] = true;
  payload["identity_repair_rows_total"] = progress.rows_total.load();
  payload["identity_repair_rows_done"] = progress.rows_done.load();
  payload["identity_repair_albums_merged"] = progress.albums_merged.load();
}

}  // namespace corvane::local_library::album_identity_repair_progress
