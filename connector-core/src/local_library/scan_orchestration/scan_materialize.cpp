#include "local_library/scan_orchestration/scan_materialize.hpp"

#include <limits>
#include <stop_token>
#include <thread>

#include <nlohmann/json.hpp>

#include "corvane-local/db/scan_lock.hpp"
#include "corvane-local/jobs/dispatch.hpp"
#include "corvane-local/scan_skips/scan_skips.hpp"
#include "corvane-local/scanner/freshness_lag.hpp"
#include "corvane-local/scanner/tags/sweeps.hpp"
#include "local_library/engine_handle/catalog_changed_signal.hpp"
#include "local_library/cover_passes/local_art_pass.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "local_library/scan_orchestration/scan_guards.hpp"
#include "local_library/scan_orchestration/scan_execution.hpp"
#include "local_library/scan_orchestration/scan_recovery.hpp"
#include "local_library/scan_orchestration/scan_after_reply.hpp"
#include "local_library/scan_orchestration/scan_session.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"

namespace corvane::local_core_adapter {
namespace {

using catalog_changed_signal::signal_catalog_changed;
namespace tags = local::scanner::tags;

// Runs `task` (given the stop token) as a task of `core`, counted in its `post_scan_tasks` until its
// body returns: the count's waiters and the handle's join agree.
template <class Task>
void spawn_counted(LocalCoreHandle& core, std::string_view thread_name, std::string_view what, Task task) {
  core.post_scan_tasks.fetch_add(1);
  const Status started =
      core.tasks.spawn(thread_name, [&core, what, task = std::move(task)](std::stop_token stop) mutable {
        try {
          task(stop);
        } catch (const std::exception& error) {
          CORVANE_LOG_ERROR(kTarget, "[local-core] {} failed: {}", what, error.what());
        }
        core.post_scan_tasks.fetch_sub(1);
      });
  if (!started) {
    core.post_scan_tasks.fetch_sub(1);
    CORVANE_LOG_ERROR(kTarget, "[local-core] {} not started: failed to spawn thread: {}", what, started.error().message);
  }
}

bool scan_still_running(LocalCoreHandle& core) {
  return local_library::commands::scan_slot_held(core) ||
         local_library::scan_session::library_scan_session_active(core);
}

}  // namespace

void emit_library_freshness_lag_events(const local::LocalLibrary& engine) {
  for (const auto& event : engine.inner()->freshness_lag.drain_events()) {
    diagnostic_log::log("info", "library", "library_freshness_lag",
                        {{"file_id", event.file_id},
                         {"lag_ms", event.lag_ms},
                         {"path", event.path},
                         {"source_type", event.source_type}});
  }
}

void try_incremental_materialize_and_local_art(LocalCoreHandle& core, const local::LocalLibrary& engine,
                                               const std::vector<std::int64_t>& folder_ids, std::string_view label) {
  if (folder_ids.empty()) return;
  auto rows = tags::materialize_while_scanning(engine, folder_ids, kIncrementalMaterializeBudget);
  if (!rows) {
    CORVANE_LOG_WARN(kTarget, "[local-core] incremental materialize ({}) failed: {}", label, rows.error().message);
  } else if (*rows > 0) {
    CORVANE_LOG_INFO(kTarget, "[local-core] incremental materialize ({}): rows={} folders={}", label, *rows,
                     folder_ids.size());
    signal_catalog_changed(core, "incremental_materialize");
  }
  emit_library_freshness_lag_events(engine);
}

void run_materialization_sweep(LocalCoreHandle& core, const local::LocalLibrary& engine,
                               const std::vector<std::int64_t>& folder_ids,
                               std::string_view label,
                               const std::optional<std::vector<std::pair<std::int64_t, std::string>>>& folder_cutoffs) {
  if (folder_ids.empty()) return;
  local::scan_skips::clear_active_scan_runs_for(engine.scan_session(), folder_ids);
  if (auto swept = tags::sweep_materialize_ready_folders(engine, folder_ids, label); swept) {
    CORVANE_LOG_INFO(kTarget, "[local-core] materialization sweep ({}): folders={} staged_rows={} new_albums={}", label,
                     swept->folders, swept->staged_rows, swept->new_albums);
  } else {
    CORVANE_LOG_WARN(kTarget, "[local-core] materialization sweep ({}) failed: {}", label, swept.error().message);
  }
  emit_library_freshness_lag_events(engine);
  // The pass waits for the scan that asked for it to end (it refuses to run beside a scan).
  // A task of `core`: the handle outlives it.
  spawn_counted(core, "local-art-pass", "fast local-art pass", [&core, folder_ids](const std::stop_token& stop) {
    const auto deadline = std::chrono::steady_clock::now() + local_library::local_art_pass::kScanEndWait;
    while (scan_still_running(core) && std::chrono::steady_clock::now() < deadline) {
      if (stop.stop_requested()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    (void)local_library::local_art_pass::run_fast_local_art_pass(core, folder_ids, "post_materialize_sweep", stop);
  });
  if (!folder_cutoffs) return;
  if (auto stale = tags::sweep_stale_orphan_staged_tags_after_scan(engine, *folder_cutoffs); !stale) {
    CORVANE_LOG_WARN(kTarget, "[local-core] stale staged materialization ({}) failed: {}", label, stale.error().message);
  } else if (stale->folders > 0) {
    CORVANE_LOG_INFO(kTarget, "[local-core] stale staged materialization ({}): folders={} staged_rows={} new_albums={}",
                     label, stale->folders, stale->staged_rows, stale->new_albums);
  }
}

std::uint32_t run_orchestrator_degraded_materialization_repair(LocalCoreHandle& core, const local::LocalLibrary& engine,
                                                               const std::vector<std::int64_t>& folder_ids,
                                                               const scan_supervisor::ScanOrchestrationGuards& guards,
                                                               std::string_view reason) {
  if (folder_ids.empty()) return 0;
  local::scan_skips::clear_active_scan_runs_for(engine.scan_session(), folder_ids);
  run_refused_commit_retry_pass(engine, folder_ids, guards, 4);
  std::uint32_t total = 0;
  while (true) {
    auto rows = tags::materialize_staged_incremental_for_folders(engine, folder_ids, kIncrementalMaterializeBudget);
    if (!rows) {
      CORVANE_LOG_WARN(kTarget, "[local-core] degraded materialization repair ({}) failed: {}", reason,
                       rows.error().message);
      break;
    }
    if (*rows == 0) break;
    total = *rows > std::numeric_limits<std::uint32_t>::max() - total ? std::numeric_limits<std::uint32_t>::max()
                                                                      : total + *rows;
    signal_catalog_changed(core, "degraded_materialize_repair");
  }
  if (total > 0) {
    CORVANE_LOG_INFO(kTarget, "[local-core] degraded materialization repair ({}): staged_rows={} folders={}", reason,
                     total, folder_ids.size());
  }
  emit_library_freshness_lag_events(engine);
  return total;
}

void run_auxiliary_artwork_drain(LocalCoreHandle& core, std::string_view context, std::string_view reason,
                                 const std::stop_token& stop) {
  if (auto active = local::db::scan_lock::DbScanLock::is_scan_active(local_core_db_path()); active && *active) {
    CORVANE_LOG_WARN(kTarget, "[local-core] {} artwork drain skipped \u2014 scan lock still held", context);
    return;
  }
  auto engine = local_core(core);
  if (!engine) {
    CORVANE_LOG_WARN(kTarget, "[local-core] {} artwork drain skipped: {}", context, engine.error().message);
    return;
  }
  if ((*engine)->is_read_only()) return;
  const auto [processed, errors] = local::jobs::drain_auxiliary_scan_jobs_blocking(**engine, stop);
  if (processed > 0) {
    signal_catalog_changed(core, reason);
    CORVANE_LOG_INFO(kTarget, "[local-core] {} artwork drain: processed={} errors={}", context, processed, errors);
  } else if (errors > 0) {
    CORVANE_LOG_WARN(kTarget, "[local-core] {} artwork drain finished with errors={}", context, errors);
  }
}

void spawn_post_scan_artwork_drain(LocalCoreHandle& core) {
  spawn_counted(core, "artwork-drain", "post-scan artwork drain", [&core](const std::stop_token& stop) {
    run_auxiliary_artwork_drain(core, "post-scan", "post_scan_artwork_drain", stop);
  });
}

std::uint64_t post_scan_tasks_running(LocalCoreHandle& core) {
  return core.post_scan_tasks.load() + local_library::scan_after_reply::scans_finishing_after_reply(core);
}

bool wait_for_post_scan_tasks(LocalCoreHandle& core, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (post_scan_tasks_running(core) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace corvane::local_core_adapter
