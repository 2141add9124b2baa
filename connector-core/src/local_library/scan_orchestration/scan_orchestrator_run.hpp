#pragma once
// The state of one orchestrator run shared by its phases (start, per-source walk, post-walk).
// Everything here belongs to the run's own thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvane-local/jobs/parallel_drain.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/scan_orchestration/scan_guards.hpp"
#include "local_library/scan_orchestration/scan_orchestrator.hpp"
#include "local_library/scan_orchestration/scan_recovery.hpp"
#include "local_library/scan_orchestration/scan_terminal.hpp"

namespace corvane::local_core_adapter {

struct OrchestratorRun {
  OrchestratorRun(const std::shared_ptr<LocalCoreHandle>& handle,
                  const std::vector<scan_orchestration::ScanSource>& list, bool force, ScanProgressSink& progress)
      : core(*handle),
        shared_core(handle),
        sources(list),
        force_walk(force),
        sink(progress),
        closing(*handle, progress) {}

  // The engine handle this run scans with; its limits are read once at the start.
  LocalCoreHandle& core;
  // The same handle, for the work the run leaves behind it.
  const std::shared_ptr<LocalCoreHandle> shared_core;
  const std::vector<scan_orchestration::ScanSource>& sources;
  const bool force_walk;
  ScanProgressSink& sink;
  ScanClosing closing;
  Instant start = std::chrono::steady_clock::now();
  std::uint64_t sources_total = 1;
  ScanOrchestratorTimings timings = core.scan_timings;
  // Called once the success terminal is sent; may be empty.
  const ScanAnswerCallback* answer_at_terminal = nullptr;

  SharedLibrary engine;
  std::unique_ptr<scan_supervisor::ScanOrchestrationGuards> guards;
  std::set<std::string> active_paths;
  std::size_t parallel_workers = 4;
  local::jobs::parallel_drain::FolderRegistry drain_folders = local::jobs::parallel_drain::parallel_drain_folder_ids({});
  // Reads tags of walked folders while later sources are still walked.
  OverlapTagReadDrain overlap;

  std::vector<std::string> skipped_sources;
  std::uint32_t path_errors = 0;
  std::vector<FolderRunRecord> folder_runs;
  std::vector<std::int64_t> folder_ids;
  bool stuck_sent = false;

  // Sends one progress payload (never a terminal).
  void send(nlohmann::json payload) { sink.send(std::move(payload)); }
  std::uint64_t elapsed_ms() const { return elapsed_ms_since(start); }
  // The epilogue every exit takes once the scan is under way.
  ScanResult finish(ScanResult result) {
    return finish_scan_orchestrator_fail_closed(closing, closing.snapshot, std::move(result));
  }
  ScanResult summary_of_runs(std::optional<std::string> reason, bool degraded = false) const;
};

// How the per-source walk phase ended.
enum class WalkPhaseEnd { Walked, Cancelled };

// The per-source walk; an engine error of a folder ends the run with its text.
Result<WalkPhaseEnd> walk_sources(OrchestratorRun& run);
// The post-walk phase through the closing; the run's result.
ScanResult finish_after_walk(OrchestratorRun& run);

}  // namespace corvane::local_core_adapter
