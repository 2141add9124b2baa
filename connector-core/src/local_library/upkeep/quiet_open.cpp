#include "local_library/upkeep/quiet_open.hpp"

#include <stop_token>

#include <nlohmann/json.hpp>

#include "corvane-local/io.hpp"
#include "local_library/upkeep/background_freshness.hpp"
#include "local_library/upkeep/boot_catalog_scan.hpp"
#include "local_library/writes/catalog_reset_priority.hpp"
#include "local_library/commands/catalog_stats.hpp"
#include "local_library/library_runtime.hpp"
#include "local_library/engine_handle/library_sqlite.hpp"
#include "local_library/engine_handle/library_write_init.hpp"
#include "local_library/scan_orchestration/scan_execution.hpp"
#include "local_library/scan_orchestration/scan_session.hpp"
#include "local_library/scan_orchestration/scan_storage_stall.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"

namespace corvane::local_library::quiet_open {

namespace {

constexpr std::string_view kTarget = "corvane_connector_core::local_library::quiet_open";

namespace freshness = local::scanner::freshness;

Status walk(const std::shared_ptr<local_core_adapter::LocalCoreHandle>& core,
            const std::vector<scan_orchestration::ScanSource>& sources, std::stop_token stop) {
  if (stop.stop_requested()) return Error("quiet-open pass stopped before its walk");
  // The owner's stop cancels the scan the pass waits on: the app's exit does not wait out a walk.
  std::stop_callback cancel_on_stop(stop, [&core] { commands::local_library_cancel_scan(*core); });
  auto reply = commands::execute_local_library_scan(core, sources, false);
  if (!reply) return std::move(reply).error();
  return {};
}

Status run_pass(const std::shared_ptr<local_core_adapter::LocalCoreHandle>& core, std::stop_token stop) {
  auto empty = catalog_totally_empty(*core);
  if (!empty) return std::move(empty).error();
  if (*empty) {
    auto uncovered = boot_catalog_scan::collect_uncovered_scan_sources(*core);
    if (!uncovered) return std::move(uncovered).error();
    if (!uncovered->empty()) return schedule_first_install_boot_scan(core, *uncovered, stop);
  }
  auto changed = run_digest_quiet_open_pass(*core);
  if (!changed) return std::move(changed).error();
  if (!*changed) {
    finish_quiet_open_unchanged(*core);
    return {};
  }
  finish_quiet_open_after_work(*core);
  return walk(core, {**changed}, stop);
}

}  // namespace

std::uint8_t quiet_open_state(const local_core_adapter::LocalCoreHandle& core) { return core.quiet_open_state.load(); }

void begin_quiet_open(local_core_adapter::LocalCoreHandle& core) {
  core.quiet_open_state.store(kRunning);
  diagnostic_log::log("info", "library", "quiet_open_begin");
}

void finish_quiet_open_unchanged(local_core_adapter::LocalCoreHandle& core) {
  core.quiet_open_state.store(kSettledUnchanged);
  diagnostic_log::log("info", "library", "quiet_open_settled", nlohmann::json{{"unchanged", true}});
}

void finish_quiet_open_after_work(local_core_adapter::LocalCoreHandle& core) {
  core.quiet_open_state.store(kSettledAfterWork);
  diagnostic_log::log("info", "library", "quiet_open_settled", nlohmann::json{{"unchanged", false}});
}

Result<bool> catalog_totally_empty(local_core_adapter::LocalCoreHandle& core) {
  if (Status gate = commands::ensure_library_read_initialized(core); !gate)
    return std::move(gate).error();
  auto db = library_sqlite::open_library_connection(true);
  if (!db) return std::move(db).error();
  auto albums = commands::count_canonical_albums(*db);
  return !albums || *albums == 0;
}

DigestOperations default_digest_operations(local_core_adapter::LocalCoreHandle& core) {
  return {[&core] { return background_freshness::collect_covered_sources_for_freshness(core); },
          [&core](const std::string& path) { return background_freshness::evaluate_source_freshness(core, path); },
          [&core](const std::string& path) { return background_freshness::touch_source_last_verified(core, path); },
          [&core](const std::string& source_id) {
            return scan_storage_stall::source_backoff_active(core.scan_stalls, source_id);
          },
          [&core] { return commands::scan_slot_held(core) || scan_session::library_scan_session_active(core); },
          [&core] {
            return catalog_reset_priority::catalog_reset_latched(core) ||
                   local::io::catalog_reset_priority(*core.scan_session);
          }};
}

Result<std::optional<scan_orchestration::ScanSource>> run_digest_quiet_open_pass(
    local_core_adapter::LocalCoreHandle& core) {
  return run_digest_quiet_open_pass(default_digest_operations(core));
}

Result<std::optional<scan_orchestration::ScanSource>> run_digest_quiet_open_pass(const DigestOperations& operations) {
  auto covered = operations.collect_covered_sources_for_freshness();
  if (!covered) return std::move(covered).error();
  if (covered->empty()) {
    CORVANE_LOG_DEBUG(kTarget, "[quiet-open] no covered sources \u2014 digest pass complete");
    return std::optional<scan_orchestration::ScanSource>();
  }
  CORVANE_LOG_INFO(kTarget, "[quiet-open] digest check \u2014 {} covered source(s)", covered->size());
  for (const scan_orchestration::ScanSource& source : *covered) {
    if (operations.reset_latched()) {
      CORVANE_LOG_INFO(kTarget, "[quiet-open] stopping \u2014 catalog reset priority active");
      break;
    }
    if (operations.scan_session_active()) {
      CORVANE_LOG_DEBUG(kTarget, "[quiet-open] stopping \u2014 scan already active");
      break;
    }
    if (operations.source_backoff_active(source.id)) continue;
    auto decision = operations.evaluate_source_freshness(source.path);
    if (!decision) return std::move(decision).error();
    background_freshness::log_freshness_verdict(source.id, source.path, *decision);
    if (!std::holds_alternative<freshness::Unchanged>(*decision)) {
      CORVANE_LOG_INFO(kTarget, "[quiet-open] source {} digest changed \u2014 scheduling verification walk", source.id);
      return std::optional<scan_orchestration::ScanSource>(source);
    }
    if (Status touched = operations.touch_source_last_verified(source.path); touched) {
      CORVANE_LOG_INFO(kTarget, "[quiet-open] source {} unchanged \u2014 zero rewalk", source.id);
    } else {
      CORVANE_LOG_WARN(kTarget, "[quiet-open] touch last_verified for {}: {}", source.id, touched.error().message);
    }
  }
  return std::optional<scan_orchestration::ScanSource>();
}

Status schedule_first_install_boot_scan(const std::shared_ptr<local_core_adapter::LocalCoreHandle>& core,
                                        const std::vector<scan_orchestration::ScanSource>& sources,
                                        std::stop_token stop) {
  finish_quiet_open_after_work(*core);
  CORVANE_LOG_INFO(kTarget, "[quiet-open] empty catalog \u2014 starting first-install walk for {} source(s)",
                   sources.size());
  return walk(core, sources, stop);
}

void run_quiet_open_pass(const std::shared_ptr<local_core_adapter::LocalCoreHandle>& core, std::stop_token stop) {
  begin_quiet_open(*core);
  if (Status passed = run_pass(core, stop); !passed) {
    // A pass that could not confirm the catalogue unchanged still settles: left running, it
    // would keep the freshness pass waiting and the post-scan work (enrichment, thumbnails)
    // shut out until some later scan.
    if (quiet_open_running(*core)) finish_quiet_open_after_work(*core);
    CORVANE_LOG_WARN(kTarget, "[quiet-open] GUI pass failed: {}", passed.error().message);
  }
}

void spawn_quiet_open_pass(LibraryRuntime& library, runtime::BackgroundTasks& tasks) {
  if (library.quiet_open_started.exchange(true)) return;
  auto started =
      tasks.spawn("quiet-open", [core = library.core](std::stop_token stop) { run_quiet_open_pass(core, stop); });
  if (!started) CORVANE_LOG_WARN(kTarget, "[quiet-open] GUI pass failed: {}", started.error().message);
}

}  // namespace corvane::local_library::quiet_open
