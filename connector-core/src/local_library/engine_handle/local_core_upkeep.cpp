// Around the engine's start and the end of scans: the browse-ready signal, the recovery of
// staged tags whose folder job vanished with the artwork drain after it, and the start-up
// clean-up of the enrichment queue.

#include <stop_token>

#include <nlohmann/json.hpp>

#include "corvane-local/db/scan_lock.hpp"
#include "corvane-local/scanner/enrichment_queue.hpp"
#include "corvane-local/scanner/tags/sweeps.hpp"
#include "local_library/engine_handle/catalog_changed_signal.hpp"
#include "local_library/engine_handle/catalog_init_gate.hpp"
#include "diagnostics/boot_phase_timing.hpp"
#include "local_library/reads/boot_catalog_snapshot.hpp"
#include "local_library/engine_handle/library_listener.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "local_library/scan_orchestration/scan_materialize.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"

namespace corvane::local_core_adapter {
namespace {

// A drain that keeps failing ends after this many failures in a row.

template <typename Step>
void run_enrichment_step(sqlite::Database& db, Step step, std::string_view done_text, std::string_view fail_text,
                         const std::function<void(std::uint32_t)>& beacon, bool warn) {
  auto counted = step(db);
  if (!counted) {
    CORVANE_LOG_WARN(kTarget, "{}{}", fail_text, counted.error().message);
    return;
  }
  if (*counted == 0) return;
  const std::string line = fmt::format(fmt::runtime(done_text), *counted);
  if (warn) {
    CORVANE_LOG_WARN(kTarget, "{}", line);
  } else {
    CORVANE_LOG_INFO(kTarget, "{}", line);
  }
  beacon(*counted);
}

}  // namespace

void signal_catalog_browse_ready(LocalCoreHandle& core) {
  local_library::catalog_init_gate::set_and_wake(core, local_library::catalog_init_gate::GateState::Ready);
  local_library::boot_catalog_snapshot::mark_catalog_live(core.boot_snapshot);
  emit_local_core_event(core, "local-core:catalog-ready", nlohmann::json::object());
  CORVANE_LOG_INFO(kTarget, "[local-core] service catalog init ready");
  if (auto* milestones = core.library_areas.boot_timings()) milestones->record_service_ready();
}

void spawn_orphan_staged_tags_recovery(LocalCoreHandle& core) {
  // One of the handle's own tasks, so the handle outlives it.
  const Status started = core.tasks.spawn("orphan-tags", [&core](std::stop_token stop) {
    run_orphan_staged_tags_recovery(core, local::scanner::tags::kStartupOrphanReason, stop);
  });
  if (!started) CORVANE_LOG_WARN(kTarget, "[local-core] orphan materialization not started: {}", started.error().message);
}

void run_orphan_staged_tags_recovery(LocalCoreHandle& core, std::string_view reason, const std::stop_token& stop) {
  auto engine = local_core(core);
  if (!engine) {
    CORVANE_LOG_WARN(kTarget, "[local-core] orphan materialization skipped ({}) — catalog unavailable: {}", reason,
                     engine.error().message);
    return;
  }
  if ((*engine)->is_read_only()) {
    CORVANE_LOG_INFO(kTarget, "[local-core] orphan materialization skipped ({}) — library migration pending", reason);
    return;
  }
  if (auto swept = local::scanner::tags::sweep_orphan_staged_tags_at_startup(**engine, stop); swept) {
    CORVANE_LOG_INFO(kTarget, "[local-core] startup orphan materialization ({}): folders={} staged_rows={} new_albums={}",
                     reason, swept->folders, swept->staged_rows, swept->new_albums);
  } else {
    CORVANE_LOG_WARN(kTarget, "[local-core] startup orphan materialization ({}) failed: {}", reason,
                     swept.error().message);
  }
  engine = Error("");
  if (stop.stop_requested()) return;
  auto scanning = local::db::scan_lock::DbScanLock::is_scan_active(local_core_db_path());
  if (scanning && *scanning) {
    CORVANE_LOG_INFO(kTarget, "[local-core] startup artwork drain skipped ({}) — scan lock held", reason);
    return;
  }
  auto again = local_core(core);
  if (!again) {
    CORVANE_LOG_WARN(kTarget, "[local-core] startup artwork drain skipped ({}) — catalog unavailable: {}", reason,
                     again.error().message);
    return;
  }
  const std::int64_t pending = (*again)->pending_auxiliary_scan_job_count().value_or(0);
  if (pending <= 0) return;
  CORVANE_LOG_INFO(kTarget, "[local-core] startup artwork drain ({}): {} pending auxiliary job(s)", reason, pending);
  run_auxiliary_artwork_drain(core, reason, "startup_artwork_drain", stop);
}

void purge_orphan_enrichment_jobs_at_startup(LocalCoreHandle& core) {
  auto engine = local_core(core);
  if (!engine || (*engine)->is_read_only()) return;
  namespace queue = local::scanner::enrichment_queue;
  (*engine)->with_write_connection([](sqlite::Database& db) {
    run_enrichment_step(
        db, queue::reclaim_stale_running_enrichment_jobs, "[local-core] startup reclaimed {} stale running enrichment job(s)",
        "[local-core] stale enrichment reclaim at startup failed: ",
        [](std::uint32_t n) { diagnostic_log::log("warn", "library", "enrichment_reclaim_stale_running", {{"reclaimed", n}}); },
        true);
    run_enrichment_step(
        db, queue::purge_orphan_pending_enrichment_jobs, "[local-core] startup purged {} orphan pending enrichment job(s)",
        "[local-core] orphan enrichment purge at startup failed: ",
        [](std::uint32_t n) {
          diagnostic_log::log("warn", "library", fmt::format("Purged {} orphan enrichment jobs at startup", n));
        },
        true);
    run_enrichment_step(
        db, queue::repair_historical_enrichment_failure_budget,
        "[local-core] startup repaired {} historically-failed enrichment entit(y/ies)",
        "[local-core] historical enrichment failure repair failed: ",
        [](std::uint32_t n) { diagnostic_log::log("warn", "library", "enrichment_historical_failure_repair", {{"repaired", n}}); },
        true);
    run_enrichment_step(
        db, queue::requeue_incomplete_enrichment_jobs, "[local-core] startup re-enqueued {} incomplete enrichment job(s)",
        "[local-core] enrichment resume at startup failed: ",
        [](std::uint32_t n) { diagnostic_log::log("info", "library", "enrichment_resume_after_startup", {{"requeued", n}}); },
        false);
  });
}

}  // namespace corvane::local_core_adapter
