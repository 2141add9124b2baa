#include "local_library/scan_orchestration/scan_orchestrator.hpp"

#include <nlohmann/json.hpp>

#include "corvane-local/db/scan_lock.hpp"
#include "corvane-local/scanner/freshness.hpp"
#include "corvane-local/scanner/session.hpp"
#include "corvane-local/scanner/timing.hpp"
#include "local_library/engine_handle/catalog_changed_signal.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/reads/boot_catalog_snapshot.hpp"
#include "local_library/scan_orchestration/scan_orchestrator_run.hpp"
#include "local_library/scan_orchestration/scan_session.hpp"
#include "local_library/scan_orchestration/scan_storage_stall.hpp"
#include "local_library/sources/active_source_state.hpp"
#include "local_library/sources/source_folder_sync.hpp"
#include "logging/logging.hpp"

namespace corvane::local_core_adapter {
namespace {

// The engine as the folder sync needs it.
class EngineFolders final : public SourceFolderEngine {
 public:
  explicit EngineFolders(const local::LocalLibrary& engine) : engine_(engine) {}
  Result<std::uint32_t> enable_folders_with_present_paths() override {
    return engine_.enable_folders_with_present_paths();
  }
  Status add_folder(const std::string& path) override {
    auto added = engine_.add_folder(path);
    if (!added) return std::move(added).error();
    return {};
  }

 private:
  const local::LocalLibrary& engine_;
};

std::vector<std::string> all_source_paths(const std::vector<scan_orchestration::ScanSource>& sources) {
  std::vector<std::string> paths;
  for (const auto& source : sources) {
    paths.push_back(source.path);
    if (source.scan_path) paths.push_back(*source.scan_path);
  }
  return paths;
}

nlohmann::json refused_payload(const std::string& reason, std::uint64_t sources_total, std::uint64_t elapsed_ms) {
  return {{"phase", "scan_refused"}, {"terminal", true},       {"refusal_reason", reason},
          {"walk_outcome", "refused_lock_held"}, {"error", reason}, {"current_file", 0},
          {"total_files", -1},       {"current_path", ""},     {"source_index", 0},
          {"sources_total", sources_total}, {"elapsed_ms", elapsed_ms}, {"eta_ms", 0},
          {"files_per_second", 0.0}, {"errors_count", 1}};
}

// From the held scan lock to the end of the walk and the post-walk phase.
ScanResult run_with_lock(OrchestratorRun& run) {
  auto engine = local_core(run.core);
  if (!engine) {
    return emit_scan_error_terminal(run.sink, run.closing.terminal_emitted, run.start, run.sources_total,
                                    engine.error().message);
  }
  run.engine = *engine;
  run.guards = scan_supervisor::ScanOrchestrationGuards::start(
      *run.engine, run.core.scan_stalls,
      {.backstop = run.timings.backstop,
       .supervisor_period = run.timings.supervisor_period,
       .idle_limit = run.timings.supervisor_idle});
  run.guards->touch();
  if (!run.sources.empty()) {
    EngineFolders folders(*run.engine);
    if (auto synced = sync_active_paths(run.core, all_source_paths(run.sources), folders); !synced) {
      return emit_scan_error_terminal(run.sink, run.closing.terminal_emitted, run.start, run.sources_total,
                                      "failed syncing active source paths: " + synced.error().message);
    }
  }
  auto state = load_active_source_state();
  if (!state) {
    return emit_scan_error_terminal(run.sink, run.closing.terminal_emitted, run.start, run.sources_total,
                                    state.error().message);
  }
  run.active_paths.insert(state->active_paths.begin(), state->active_paths.end());
  // A cancel asked after the caller took the scan slot is for this scan: it survives the reset.
  const bool cancel_pending = local::scanner::scan_cancel_requested(*run.core.scan_session);
  local::scanner::clear_scan_cancel(*run.core.scan_session);
  if (cancel_pending) local::scanner::request_scan_cancel(*run.core.scan_session);
  local::scanner::timing::clear_scan_timings(*run.core.scan_session);
  run.parallel_workers = run.engine->config().resolved_scan_parallel_workers_for_paths(all_source_paths(run.sources));
  run.closing.snapshot.parallel_workers = run.parallel_workers;
  CORVANE_LOG_INFO(kTarget, "[scan] parallel workers = {} (override with CORVANE_SCAN_PARALLEL env)",
                   run.parallel_workers);
  auto walked = walk_sources(run);
  if (!walked) return run.finish(std::move(walked).error());
  if (*walked == WalkPhaseEnd::Cancelled) return run.finish(run.summary_of_runs("cancelled during walk"));
  // The walk's run reads complete from here on; until the post-walk phase is done, a process
  // that dies leaves the folder marked for another walk at the next start.
  for (std::int64_t folder_id : run.folder_ids) {
    if (auto marked = local::scanner::freshness::mark_scan_run_incomplete(*run.engine, folder_id); !marked) {
      CORVANE_LOG_WARN(kTarget, "[local-core] run-incomplete mark failed for folder {}: {}", folder_id,
                       marked.error().message);
    }
  }
  return finish_after_walk(run);
}

}  // namespace

ScanResult OrchestratorRun::summary_of_runs(std::optional<std::string> reason, bool degraded) const {
  return aggregate_scan_summary_from_runs(*engine, start, folder_runs, path_errors, skipped_sources, degraded,
                                          std::move(reason), std::nullopt, force_walk);
}

Result<scan_orchestration::ScanSummary> local_core_scan_sources_with_options(
    const std::shared_ptr<LocalCoreHandle>& core, const std::vector<scan_orchestration::ScanSource>& sources,
    bool force_walk, const ScanProgressCallback& progress, const ScanAnswerCallback& answer_at_terminal) {
  ScanProgressSink sink(progress);
  OrchestratorRun run(core, sources, force_walk, sink);
  run.answer_at_terminal = &answer_at_terminal;
  run.sources_total = std::max<std::uint64_t>(sources.size(), 1);
  run.closing.snapshot.sources_total = run.sources_total;
  run.closing.snapshot.started_at = run.start;
  ScanFailClosedGuard fail_closed(run.closing);
  // The wall and the counters answer from the catalogue as it was before the scan.
  local_library::boot_catalog_snapshot::refresh_held_snapshot_before_scan(core->boot_snapshot);
  ScanResult result = [&]() -> ScanResult {
    local_library::scan_session::ScanSessionDepth depth(*core);
    local_library::scan_storage_stall::reset_scan_stall_session_state(core->scan_stalls);
    auto lock = local::db::scan_lock::DbScanLock::acquire_exclusive(local_core_db_path(), run.timings.scan_lock_wait);
    if (!lock) {
      const std::string reason = "scan lock acquire failed: " + lock.error().message;
      CORVANE_LOG_WARN(kTarget, "scan_refused_lock_held reason={}", reason);
      run.sink.send(refused_payload(reason, run.sources_total, run.elapsed_ms()));
      run.closing.terminal_emitted = true;
      return Error(reason);
    }
    ScanWalkResetGuard walk_reset(*core);
    ScanResult ran = run_with_lock(run);
    // The watchdogs stop before the engine reference and the lock go.
    run.guards.reset();
    return ran;
  }();
  // While the session or the lock lasts, the wall answers from the snapshot held for the scan: a
  // page that reloads on this change must find the live catalogue.
  if (run.closing.catalog_change_to_announce) catalog_changed_signal::signal_catalog_changed(*core, "scan_complete");
  return result;
}

}  // namespace corvane::local_core_adapter
