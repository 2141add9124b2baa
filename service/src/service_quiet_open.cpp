#include "service_quiet_open.hpp"

#include <nlohmann/json.hpp>

#include "covers/thumb_backfill.hpp"
#include "local_library/engine_handle/library_listener.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/enrichment/worker.hpp"
#include "local_library/scan_orchestration/scan_execution.hpp"
#include "local_library/scan_orchestration/scan_materialize.hpp"
#include "local_library/scan_orchestration/scan_orchestrator.hpp"
#include "local_library/upkeep/boot_catalog_scan.hpp"
#include "logging/logging.hpp"

namespace corvane::service_quiet_open {
namespace {

namespace quiet_open = local_library::quiet_open;

constexpr std::string_view kQuietOpenTarget = "corvane_connector_core::local_library::quiet_open";

Status run_pass(const std::shared_ptr<local_core_adapter::LocalCoreHandle>& core) {
  auto empty = quiet_open::catalog_totally_empty(*core);
  if (!empty) return std::move(empty).error();
  if (*empty) {
    auto uncovered = local_library::boot_catalog_scan::collect_uncovered_scan_sources(*core);
    if (!uncovered) return std::move(uncovered).error();
    if (!uncovered->empty()) {
      CORVANE_LOG_INFO(kQuietOpenTarget, "[quiet-open] empty catalog \u2014 scheduling first-install walk for {} source(s)",
                       uncovered->size());
      return run_quiet_open_scan(core, *uncovered);
    }
  }
  auto changed = quiet_open::run_digest_quiet_open_pass(*core);
  if (!changed) return std::move(changed).error();
  if (*changed) return run_quiet_open_scan(core, {**changed});
  quiet_open::finish_quiet_open_unchanged(*core);
  // Covers and staged tags that a run killed after its scan left pending are finished without
  // a walk.
  local_core_adapter::spawn_orphan_staged_tags_recovery(*core);
  return {};
}

}  // namespace

Result<std::optional<scan_orchestration::ScanSource>> digest_check(const QuietOpenNeighbours& neighbours) {
  return quiet_open::run_digest_quiet_open_pass(neighbours);
}

void run_service_quiet_open_pass_blocking(const std::shared_ptr<local_core_adapter::LocalCoreHandle>& core) {
  quiet_open::begin_quiet_open(*core);
  if (Status passed = run_pass(core); !passed) {
    // A failure before any scan settles the pass, as unchanged; after the scan started it is
    // settled already.
    if (quiet_open::quiet_open_running(*core)) quiet_open::finish_quiet_open_unchanged(*core);
    CORVANE_LOG_WARN(kQuietOpenTarget, "[quiet-open] service pass failed: {}", passed.error().message);
  }
}

Result<scan_orchestration::ScanSummary> run_service_scan(
    const std::shared_ptr<local_core_adapter::LocalCoreHandle>& core,
    const std::vector<scan_orchestration::ScanSource>& sources) {
  // Nothing of the run reaches a web view or the socket: the summary is the whole answer.
  const local_core_adapter::ScanProgressCallback discard = [](nlohmann::json) {};
  return local_core_adapter::local_core_scan_sources_with_options(core, sources, false, discard);
}

Status run_quiet_open_scan(const std::shared_ptr<local_core_adapter::LocalCoreHandle>& core,
                           const std::vector<scan_orchestration::ScanSource>& sources) {
  quiet_open::finish_quiet_open_after_work(*core);
  auto summary = run_service_scan(core, sources);
  if (!summary) return std::move(summary).error();
  local_core_adapter::spawn_post_scan_artwork_drain(*core);
  local_core_adapter::spawn_orphan_staged_tags_recovery(*core);
  // It runs here only while this service owns the sign-in's refresh.
  local_library::enrichment::spawn_enrichment_worker_if_owner(*core);
  thumb_cache::spawn_thumb_backfill_background(*core, core->library_areas.backfill());
  return {};
}

}  // namespace corvane::service_quiet_open
