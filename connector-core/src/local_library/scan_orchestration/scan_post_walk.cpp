// The post-walk phase of a scan run: the tag-read drain over the scanned folders, the drain
// barrier, materialisation and freshness, accounting and reconciliation, the success terminal,
// then the clean-up passes and the closing signals.

#include <thread>

#include <nlohmann/json.hpp>

#include "corvane-local/artwork/art_source.hpp"
#include "corvane-local/io.hpp"
#include "corvane-local/scan_skips/scan_skips.hpp"
#include "corvane-local/scan_skips/scan_skips_json.hpp"
#include "corvane-local/scanner/content_relink.hpp"
#include "corvane-local/scanner/dedupe.hpp"
#include "corvane-local/scanner/freshness.hpp"
#include "corvane-local/scanner/loop_detect.hpp"
#include "corvane-local/scanner/recovery_mark.hpp"
#include "corvane-local/scanner/scan_reconciliation.hpp"
#include "corvane-local/scanner/session.hpp"
#include "corvane-local/scanner/tags/sweeps.hpp"
#include "corvane-local/scanner/timing.hpp"
#include "local_library/reads/boot_catalog_snapshot.hpp"
#include "local_library/upkeep/library_health.hpp"
#include "local_library/reads/local_core_reads.hpp"
#include "local_library/scan_orchestration/scan_cleanup_passes.hpp"
#include "local_library/commands/catalog_stats.hpp"
#include "local_library/scan_orchestration/scan_fleet_metrics.hpp"
#include "local_library/scan_orchestration/scan_finalize.hpp"
#include "local_library/scan_orchestration/scan_materialize.hpp"
#include "local_library/scan_orchestration/scan_recovery.hpp"
#include "local_library/upkeep/startup_windows_album_rekey.hpp"
#include "local_library/scan_orchestration/scan_orchestrator_run.hpp"
#include "local_library/scan_orchestration/scan_storage_stall.hpp"
#include "local_library/scan_orchestration/scan_storage_stall_json.hpp"
#include "local_library/sources/source_walk_state.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"

namespace corvane::local_core_adapter {
namespace {

using Clock = std::chrono::steady_clock;
namespace drain = local::jobs::parallel_drain;

constexpr std::size_t kRetryWorkers = 4;
constexpr std::chrono::seconds kStragglerAge{15};
constexpr std::chrono::seconds kReclaimPeriod{2};
// How often the drain's end is looked for between two progress reports: the answer waits on it.
constexpr std::chrono::milliseconds kDrainEndLook{20};

// 0 when the catalogue cannot be opened or counted.
std::int64_t count_albums_with_zero_present_tracks(const local::LocalLibrary& engine) {
  auto db = engine.read_connection();
  auto counted = local_library::commands::count_albums_with_zero_present_tracks(*db);
  return counted ? *counted : 0;
}

std::uint32_t saturating_u32(std::int64_t value) {
  if (value <= 0) return 0;
  return static_cast<std::uint32_t>(std::min<std::int64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

struct WalkTotals {
  std::int64_t found = 0;
  std::int64_t unchanged = 0;
  // Files the walk wrote with their tags: no tag-read job was queued for them.
  std::int64_t written_with_tags = 0;
  std::uint32_t skipped = 0;
  std::uint32_t new_or_changed = 0;
  std::uint64_t errors = 0;
};

WalkTotals walk_totals(const OrchestratorRun& run) {
  WalkTotals totals;
  std::uint64_t new_or_changed = 0, skipped = 0;
  for (const auto& record : run.folder_runs) {
    totals.found += std::max<std::int64_t>(record.run.files_found, 0);
    totals.unchanged += std::max<std::int64_t>(record.run.files_skipped, 0);
    totals.written_with_tags += std::max<std::int64_t>(record.run.files_written_with_tags, 0);
    skipped += static_cast<std::uint64_t>(std::max<std::int64_t>(record.run.files_skipped, 0));
    new_or_changed += static_cast<std::uint64_t>(std::max<std::int64_t>(record.run.files_added + record.run.files_updated, 0));
    totals.errors += static_cast<std::uint64_t>(std::max<std::int64_t>(record.run.files_failed, 0));
  }
  totals.skipped = saturating_u32(static_cast<std::int64_t>(std::min<std::uint64_t>(skipped, UINT32_MAX)));
  totals.new_or_changed = saturating_u32(static_cast<std::int64_t>(std::min<std::uint64_t>(new_or_changed, UINT32_MAX)));
  totals.errors += run.path_errors;
  return totals;
}

struct DrainOutcome {
  bool cancelled = false;
  std::uint64_t processed = 0;
  std::uint64_t errors = 0;
};

// The watch period between two looks at the drain, cut short once its tag reads are all done
// or a cancel or a forced finish comes.
void wait_for_drain_watch(OrchestratorRun& run) {
  const auto until = Clock::now() + run.timings.watch_period;
  while (true) {
    const auto now = Clock::now();
    if (now >= until) return;
    std::this_thread::sleep_for(std::min<Clock::duration>(kDrainEndLook, until - now));
    if (local::scanner::scan_cancel_requested(*run.core.scan_session)) return;
    if (run.guards->force_finalize_requested()) return;
    if (auto complete = drain::tag_read_drain_complete(*run.engine, run.folder_ids); complete && *complete) return;
  }
}

// The drain's running reads are failed; the reads the fence bump or a refused commit left
// failed are queued again for the next drain.
void abandon_force_finalized_reads(OrchestratorRun& run) {
  run.guards->writer_abandon_flag()->store(true);
  run.guards->generation().advance();
  (void)local::scan_skips::fail_running_scan_jobs_with_deadline(*run.engine, run.folder_ids, "scan force-finalize",
                                                              std::chrono::seconds(60));
  if (auto requeued = run.engine->requeue_orphaned_read_tags_recovery(run.folder_ids); requeued && *requeued > 0) {
    CORVANE_LOG_WARN(kTarget, "[local-core] force-finalize: requeued {} orphaned read_tags job(s)", *requeued);
  }
}

// The tag-read drain, watched from the run's thread: tag-read progress to the page, the
// watchdogs touched only when files were read (a wedged drain must not look alive), cancel and
// forced finish honoured.
DrainOutcome run_tag_read_drain(OrchestratorRun& run, std::int64_t walk_found, std::uint32_t skipped) {
  DrainOutcome out;
  // Reads an earlier drain's writer was refused are read again with the rest.
  if (auto recovered = run.engine->requeue_read_tags_refused_commit_recovery(run.folder_ids); !recovered) {
    CORVANE_LOG_WARN(kTarget, "[local-core] refused-commit pre-drain recovery failed: {}", recovered.error().message);
  }
  drain::ParallelScanDrainOptions options;
  options.workers = std::max<std::size_t>(run.parallel_workers, 1);
  options.generation = run.guards->generation();
  options.refuse_commits = run.guards->writer_abandon_flag();
  drain::ParallelScanDrainHandle handle = drain::start_parallel_scan_drain(*run.engine, run.drain_folders, options);
  std::uint64_t last_processed = 0;
  const auto drain_start = Clock::now();
  // Stragglers are reclaimed only once no job has ended for a while: a long, healthy drain
  // always has jobs running.
  auto last_progress = drain_start;
  auto last_reclaim = drain_start;
  // Fed the pending count of every report: a drain whose queue stops shrinking is a scan loop.
  const std::int64_t pending_at_start = run.engine->pending_job_count_for_folder_ids(run.folder_ids).value_or(0);
  local::scanner::loop_detect::ScanPendingWatchdog pending_watchdog(
      *run.core.scan_session, static_cast<std::uint64_t>(std::max<std::int64_t>(pending_at_start, 0)));
  while (true) {
    // A forced finish also asks for a cancel: it is looked at first, so that it ends degraded.
    if (run.guards->force_finalize_requested()) break;
    if (local::scanner::scan_cancel_requested(*run.core.scan_session)) {
      out.cancelled = true;
      break;
    }
    auto complete = drain::tag_read_drain_complete(*run.engine, run.folder_ids);
    if (complete && *complete) break;
    const std::uint64_t processed = handle.processed();
    if (processed != last_processed) {
      last_processed = processed;
      last_progress = Clock::now();
      run.guards->touch();
      try_incremental_materialize_and_local_art(run.core, *run.engine, run.folder_ids, "parallel_tag_read_drain");
    }
    if (Clock::now() - last_reclaim >= kReclaimPeriod) {
      last_reclaim = Clock::now();
      reclaim_stuck_scan_stragglers(*run.engine, run.folder_ids, last_progress, kStragglerAge,
                                    "parallel tag-read drain", *run.guards, &handle);
    }
    const auto pending_query = run.engine->pending_read_tags_file_count_for_folder_ids(run.folder_ids);
    const std::int64_t pending = pending_query ? std::max<std::int64_t>(*pending_query, 0) : 0;
    pending_watchdog.observe(static_cast<std::uint64_t>(pending));
    const double secs = std::chrono::duration<double>(Clock::now() - drain_start).count();
    const double rate = secs > 0 ? static_cast<double>(processed) / secs : 0.0;
    const std::int64_t eta = rate > 0 ? static_cast<std::int64_t>(static_cast<double>(pending) / rate * 1000.0) : -1;
    run.send({{"phase", "scanning"}, {"walk_files_found", walk_found}, {"terminal_files", walk_found - pending},
              {"pending_jobs", pending}, {"skipped_count", skipped}, {"failed_count", handle.errors()},
              {"current_file", walk_found - pending}, {"total_files", std::max<std::int64_t>(walk_found, 1)},
              {"total_albums", 0}, {"current_path", ""}, {"source_index", run.sources_total},
              {"sources_total", run.sources_total}, {"elapsed_ms", run.elapsed_ms()}, {"eta_ms", eta},
              {"files_per_second", rate}, {"parallel_workers", run.parallel_workers},
              {"errors_count", handle.errors()}});
    startup_windows_album_rekey::emit_scan_per_file_profile_if_due(*run.core.scan_session);
    wait_for_drain_watch(run);
  }
  if (run.guards->force_finalize_requested()) {
    CORVANE_LOG_ERROR(kTarget, "[local-core] force-finalize requested — stopping parallel tag-read drain");
    handle.request_stop();
    abandon_force_finalized_reads(run);
  } else if (out.cancelled) {
    handle.request_stop();
  } else if (auto quiet = drain::wait_io_and_sql_quiescent(*run.engine, run.folder_ids, &handle,
                                                           run.timings.drain_quiescence);
             !quiet) {
    // The barrier after the drain reclaims and force-fails what is left.
    CORVANE_LOG_WARN(kTarget, "[local-core] drain quiescence wait failed: {}", quiet.error().message);
  }
  out.processed = handle.processed();
  out.errors = handle.errors();
  if (auto stopped = handle.shutdown_and_join(std::chrono::seconds(30)); !stopped) {
    CORVANE_LOG_ERROR(kTarget, "[local-core] parallel tag-read drain bounded shutdown failed: {}", stopped.error().message);
  }
  return out;
}

ScanResult end_degraded(OrchestratorRun& run, std::string reason) {
  run_orchestrator_degraded_materialization_repair(run.core, *run.engine, run.folder_ids, *run.guards, reason);
  auto albums = total_albums(*run.engine);
  emit_degraded_scan_complete_terminal(run.sink, *run.engine, run.closing.snapshot, reason, albums ? *albums : 0);
  run.closing.terminal_emitted = true;
  return run.finish(run.summary_of_runs(std::move(reason), true));
}

nlohmann::json attention_json(const OrchestratorRun& run) {
  nlohmann::json list = nlohmann::json::array();
  auto summary = local::scan_skips::per_source_attention_summary(*run.engine, run.folder_ids);
  if (!summary) return list;
  for (const auto& entry : *summary) {
    nlohmann::json object = local::scan_skips::to_json(entry);
    // The scan terminal always carries the key; the attention list leaves it out when unknown.
    if (!object.contains("last_verified_at")) object["last_verified_at"] = nullptr;
    list.push_back(std::move(object));
  }
  return list;
}

std::uint64_t skip_sum(const local::scan_skips::ScanSkipSummary& s) {
  return s.unreadable + s.tag_error + s.timeout + s.permission + s.other;
}

ScanResult end_with_no_folders(OrchestratorRun& run) {
  return emit_scan_error_terminal(
      run.sink, run.closing.terminal_emitted, run.start, run.sources_total,
      fmt::format("no folders could be scanned: {} skipped, {} path error(s). Check that the NAS is mounted and "
                  "folders exist.",
                  run.skipped_sources.size(), run.path_errors));
}

void register_active_scan_runs(const OrchestratorRun& run) {
  std::map<std::int64_t, std::int64_t> active_runs;
  for (const auto& record : run.folder_runs) active_runs[record.run.folder_id] = record.run.id;
  local::scan_skips::set_active_scan_run_map(*run.core.scan_session, active_runs);
}

std::string unqueued_jobs_text(std::int64_t found) {
  return fmt::format(
      "Walk found {} file(s) but tag-read jobs could not be queued — a SQLite error occurred during the walk "
      "phase (often a schema mismatch or locked database, not disk space). Restart Corvane; if it persists, use "
      "Settings → Repair Local Library.",
      found);
}

nlohmann::json unqueued_jobs_event(const OrchestratorRun& run, const WalkTotals& totals, const std::string& text) {
  return {{"phase", "error"}, {"error", text}, {"current_file", 0}, {"total_files", totals.found},
          {"skipped_count", totals.unchanged}, {"jobs_queued", 0}, {"current_path", ""},
          {"elapsed_ms", run.elapsed_ms()}, {"eta_ms", 0}, {"files_per_second", 0.0},
          {"errors_count", 1}};
}

nlohmann::json all_unchanged_event(const OrchestratorRun& run, const WalkTotals& totals) {
  return {{"phase", "done"}, {"walk_finished", true}, {"walk_files_found", totals.found},
          {"terminal_files", totals.found}, {"current_file", totals.found}, {"total_files", totals.found},
          {"skipped_count", totals.unchanged}, {"jobs_queued", 0}, {"current_path", ""},
          {"source_index", run.sources_total}, {"sources_total", run.sources_total},
          {"elapsed_ms", run.elapsed_ms()}, {"eta_ms", 0}, {"files_per_second", 0.0}, {"errors_count", 0}};
}

template <typename ErrorCount>
nlohmann::json cancelled_event(const OrchestratorRun& run, std::int64_t found, std::int64_t terminal_files,
                               ErrorCount errors) {
  return {{"phase", "cancelled"}, {"walk_files_found", found}, {"terminal_files", terminal_files},
          {"current_path", ""}, {"elapsed_ms", run.elapsed_ms()}, {"eta_ms", 0},
          {"files_per_second", 0.0}, {"errors_count", errors}};
}

// A walk that found changed files but queued no job met a write error: the scan ends there.
ScanResult end_with_unqueued_jobs(OrchestratorRun& run, const WalkTotals& totals) {
  const std::string text = unqueued_jobs_text(totals.found);
  CORVANE_LOG_ERROR(kTarget, "[local-core] {}", text);
  run.sink.send(unqueued_jobs_event(run, totals, text));
  run.closing.terminal_emitted = true;
  return run.finish(Error(text));
}

// The continuous drain over the queued jobs; the scan's result when it was cancelled there.
std::optional<ScanResult> run_continuous_drain(OrchestratorRun& run, const WalkTotals& totals, DrainOutcome& drained) {
  CORVANE_LOG_INFO(kTarget,
                   "[local-core] continuous tag-read drain — walk_files={} terminal_files={} folders={} "
                   "parallel_workers={} overlap=false",
                   totals.found, terminal_files_for_walk(*run.engine, run.folder_ids, totals.found),
                   run.folder_ids.size(), run.parallel_workers);
  drained = run_tag_read_drain(run, totals.found, totals.skipped);
  auto albums = total_albums(*run.engine);
  CORVANE_LOG_INFO(kTarget, "[local-core] continuous tag-read drain complete — albums={} processed_tags={}",
                   albums ? *albums : 0, drained.processed);
  if (!drained.cancelled) return std::nullopt;
  const std::int64_t terminal_files = terminal_files_for_walk(*run.engine, run.folder_ids, totals.found);
  run.sink.send(cancelled_event(run, totals.found, terminal_files, drained.errors));
  local::scanner::clear_scan_cancel(*run.core.scan_session);
  run.closing.terminal_emitted = true;
  return run.finish(run.summary_of_runs("cancelled during tag-read drain"));
}

// Whatever the overlap drain read stays read; the continuous drain takes the rest. The scan's
// result when this phase ended it.
std::optional<ScanResult> drain_tag_reads(OrchestratorRun& run, const WalkTotals& totals, DrainOutcome& drained) {
  run.overlap.stop_and_join(std::chrono::seconds(30));
  if (local::scanner::scan_cancel_requested(*run.core.scan_session)) return std::nullopt;
  auto pending = run.engine->pending_job_count_for_folder_ids(run.folder_ids);
  // Once the overlap drain ran, an empty queue means it read every job, not that none was queued.
  const bool nothing_queued = (!pending || *pending <= 0) && !run.overlap.started();
  // Files the walk wrote with their tags need no job; any other new or changed file does.
  if (nothing_queued && totals.found > 0 && totals.unchanged + totals.written_with_tags < totals.found) {
    return end_with_unqueued_jobs(run, totals);
  }
  if (nothing_queued && totals.found > 0 && totals.written_with_tags == 0) {
    CORVANE_LOG_INFO(kTarget, "[local-core] walk found {} file(s), all {} unchanged — no tag-read jobs needed",
                     totals.found, totals.unchanged);
    run.send(all_unchanged_event(run, totals));
  }
  if (!nothing_queued) return run_continuous_drain(run, totals, drained);
  if (totals.found > 0 && totals.unchanged >= totals.found) {
    CORVANE_LOG_INFO(kTarget, "[local-core] all {} walk file(s) unchanged — no tag-read drain needed", totals.found);
  }
  return std::nullopt;
}

// The post-repairs run only on a catalogue no drain still writes to: the engine's barrier waits
// for the scanned folders' tag reads to end, then reclaims and force-fails what is left, and
// answers whether the catalogue stayed unstable (its marker recorded).
bool drain_barrier_missed(OrchestratorRun& run) {
  const auto started = Clock::now();
  const bool unstable = drain::ensure_scan_drain_quiescent_fail_closed(
      *run.engine, run.folder_ids, std::nullopt, run.guards->generation(), run.timings.drain_quiescence);
  run.core.scan_session->timings.quiescence_ns.fetch_add(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started).count()));
  return unstable;
}

// A forced finish, a missed drain barrier or a cancel ends the scan before its accounting.
std::optional<ScanResult> end_if_interrupted(OrchestratorRun& run, const WalkTotals& totals) {
  if (run.guards->force_finalize_requested()) {
    CORVANE_LOG_WARN(kTarget, "[local-core] force-finalize — skipping drain quiescence barrier (bounded write path)");
    return end_degraded(run, "force-finalize requested");
  }
  // A cancelled scan leaves its tag reads queued on purpose: no barrier waits for them.
  const bool cancelled = local::scanner::scan_cancel_requested(*run.core.scan_session);
  if (!cancelled && drain_barrier_missed(run)) {
    // The watchdogs may have forced the finish while the barrier waited.
    return end_degraded(run, run.guards->force_finalize_requested() ? "force-finalize requested"
                                                                     : "drain quiescence timeout or unstable barrier");
  }
  if (!cancelled) return std::nullopt;
  run.sink.send(cancelled_event(run, totals.found, totals.found, 0));
  local::scanner::clear_scan_cancel(*run.core.scan_session);
  run.closing.terminal_emitted = true;
  return run.finish(run.summary_of_runs("cancelled during walk"));
}

// Whether a folder of the run was confirmed unchanged by its freshness fingerprint, without a walk.
bool confirmed_unchanged_without_walk(const OrchestratorRun& run, std::int64_t folder_id) {
  if (run.force_walk) return false;
  for (const auto& record : run.folder_runs) {
    if (record.run.folder_id == folder_id) return !record.run.walked;
  }
  return false;
}

// Staged tags become albums and tracks; the freshness snapshot of every walked folder is
// stored (a folder confirmed unchanged keeps the snapshot it was just checked against). The
// rows the folder sweeps materialised.
std::uint64_t materialize_scanned_folders(OrchestratorRun& run) {
  std::uint64_t materialized = 0;
  for (const auto& record : run.folder_runs) {
    auto swept = local::scanner::tags::sweep_materialize_folder_chunked(*run.engine, record.run.folder_id);
    if (!swept) {
      CORVANE_LOG_WARN(kTarget, "[local-core] post-scan materialization failed for folder {}: {}",
                       record.run.folder_id, swept.error().message);
    } else {
      materialized += *swept;
    }
  }
  std::vector<std::pair<std::int64_t, std::string>> cutoffs;
  for (const auto& record : run.folder_runs) cutoffs.emplace_back(record.run.folder_id, record.run.started_at);
  run_materialization_sweep(run.core, *run.engine, run.folder_ids, "post-scan", cutoffs);
  run.engine->inner()->folder_gate.release_folder_consensus_after_sweeps();
  for (std::int64_t folder_id : run.folder_ids) {
    if (confirmed_unchanged_without_walk(run, folder_id)) continue;
    auto path = run.engine->folder_path_for_id(folder_id);
    if (!path || !*path) continue;
    if (auto fresh = local::scanner::freshness::commit_source_freshness_after_ingest(*run.engine, folder_id, **path);
        !fresh) {
      CORVANE_LOG_WARN(kTarget, "[local-core] post-scan freshness commit skipped for folder {}: {}", folder_id,
                       fresh.error().message);
    }
  }
  return materialized;
}

// The rows the folder sweeps materialised.
std::uint64_t settle_scanned_folders(OrchestratorRun& run) {
  // Jobs that ended without a result get one more drain before the scan reports.
  run_refused_commit_retry_pass(*run.engine, run.folder_ids, *run.guards, kRetryWorkers);
  run_timeout_scan_skip_retry_pass(*run.engine, run.folder_ids, *run.guards, kRetryWorkers);
  run_tag_error_scan_skip_retry_pass(*run.engine, run.folder_ids, *run.guards, kRetryWorkers);
  // The drain is over: the folders' runs no longer hold their staged tags back from the sweep.
  local::scan_skips::clear_active_scan_runs_for(*run.core.scan_session, run.folder_ids);
  const std::uint64_t materialized = materialize_scanned_folders(run);
  if (auto resolved = local::scan_skips::resolve_recovered_scan_skips(*run.engine); resolved && *resolved > 0) {
    CORVANE_LOG_INFO(kTarget, "[local-core] set-aside accounting: {} recovered skip(s) excluded from user-facing count",
                     *resolved);
  }
  return materialized;
}

// No folder was walked and nothing was materialised: the scan left the catalogue's files as
// they were.
bool files_left_as_they_were(const OrchestratorRun& run, std::uint64_t materialized) {
  if (materialized != 0 || run.folder_runs.empty()) return false;
  for (const auto& record : run.folder_runs) {
    if (!confirmed_unchanged_without_walk(run, record.run.folder_id)) return false;
  }
  return true;
}

std::vector<std::int64_t> scoped_album_ids(const OrchestratorRun& run) {
  std::vector<std::int64_t> scoped_albums;
  if (auto albums = run.engine->album_ids_for_folder_ids(run.folder_ids); albums) {
    scoped_albums = std::move(*albums);
  } else {
    CORVANE_LOG_WARN(kTarget, "[local-core] post-scan album scope query failed: {}", albums.error().message);
  }
  CORVANE_LOG_INFO(kTarget, "[local-core] post-scan scoped repairs: {} album(s) in {} scanned folder(s)",
                   scoped_albums.size(), run.folder_ids.size());
  return scoped_albums;
}

FinalizeHeartbeatContext finalize_context(const OrchestratorRun& run, const WalkTotals& totals) {
  const auto& snapshot = run.closing.snapshot;
  FinalizeHeartbeatContext finalize;
  finalize.snapshot = snapshot;
  finalize.scan_start = run.start;
  finalize.engine = run.engine.get();
  finalize.folder_ids = run.folder_ids;
  finalize.skipped_sources = run.skipped_sources;
  finalize.runs = &run.folder_runs;
  finalize.sources_total = run.sources_total;
  finalize.walk_files_found = totals.found;
  finalize.errors = snapshot.failed_base;
  finalize.additional_failed_files = snapshot.failed_base;
  finalize.current_file = snapshot.current_file;
  finalize.total_tracks = saturating_u32(totals.found);
  finalize.skipped = totals.skipped;
  finalize.force_walk = run.force_walk;
  return finalize;
}

// The first twenty ids of files the accounting could not place.
std::string missing_file_ids_text(const local::ScanReconciliationReport& report) {
  std::string ids;
  for (std::size_t i = 0; i < report.missing_files.size() && i < 20; ++i) {
    ids += (i == 0 ? "" : ", ") + std::to_string(report.missing_files[i].first);
  }
  return ids;
}

// Every walked file must be accounted for; the ones that are not are recorded as skips.
local::ScanReconciliationReport reconcile_scan_accounting(const OrchestratorRun& run, const WalkTotals& totals) {
  local::ScanReconciliationReport report;
  if (auto computed = run.engine->compute_scan_reconciliation(run.folder_ids, totals.found, totals.skipped,
                                                              static_cast<std::int64_t>(run.closing.snapshot.failed_base));
      computed) {
    report = std::move(*computed);
  } else {
    CORVANE_LOG_WARN(kTarget, "[local-core] scan reconciliation query failed: {}", computed.error().message);
  }
  if (report.delta != 0 || !report.missing_files.empty()) {
    CORVANE_LOG_ERROR(kTarget,
                      "[local-core] scan reconciliation FAILED: expected={} accounted={} delta={} pending_read={} "
                      "missing_file_ids=[{}]",
                      report.expected, report.accounted, report.delta, report.pending_read, missing_file_ids_text(report));
    if (auto recorded = run.engine->record_reconciliation_gaps(
            report.missing_files, fmt::format("reconciliation delta={} expected={} accounted={} pending_read={}",
                                              report.delta, report.expected, report.accounted, report.pending_read));
        !recorded) {
      CORVANE_LOG_WARN(kTarget, "[local-core] failed to record reconciliation_gap skips: {}", recorded.error().message);
    }
  }
  return report;
}

struct SetAsideCounts {
  Result<local::scan_skips::ScanSkipSummary> unresolved;
  Result<local::scan_skips::ScanSkipSummary> this_run;
  std::uint64_t this_run_total = 0;
};

SetAsideCounts count_set_aside(const OrchestratorRun& run, const WalkTotals& totals) {
  std::vector<std::int64_t> run_ids;
  for (const auto& record : run.folder_runs) run_ids.push_back(record.run.id);
  SetAsideCounts counts{local::scan_skips::scan_skip_summary_unresolved(*run.engine),
                        local::scan_skips::scan_skip_summary_unresolved_for_scan_runs(*run.engine, run_ids)};
  counts.this_run_total = counts.this_run ? skip_sum(*counts.this_run) : 0;
  const std::uint64_t threshold = std::max<std::uint64_t>(static_cast<std::uint64_t>(totals.found) / 100, 50);
  if (counts.this_run_total > threshold) {
    CORVANE_LOG_WARN(kTarget,
                     "[local-core] scan set-aside count unexpectedly high: count={} walk_files={} threshold={} — "
                     "possible misclassification",
                     counts.this_run_total, totals.found, threshold);
  }
  return counts;
}

// The scan's account in one line: what was indexed, what needs the user, what the library
// still holds aside and what is still queued.
void log_scan_account(const OrchestratorRun& run, const WalkTotals& totals, const SetAsideCounts& set_aside) {
  const local::scan_skips::ScanSkipSummary unresolved =
      set_aside.unresolved ? *set_aside.unresolved : local::scan_skips::ScanSkipSummary{};
  const std::uint64_t attention = set_aside.this_run ? set_aside.this_run->tag_error : 0;
  // Counted on the index of open jobs: the jobs' whole outcome summary reads every job the
  // folders ever had, a cost that grows with the library on every rescan.
  const std::int64_t outstanding = run.engine->pending_job_count_for_folder_ids(run.folder_ids).value_or(0);
  const double wall_clock = std::chrono::duration<double>(Clock::now() - run.start).count();
  CORVANE_LOG_INFO(kTarget,
                   "[local-core] scan complete: {} indexed, {} unchanged, {} files need attention (tag errors) — "
                   "walk_files={} set_aside_this_run={} unresolved_total={} (unreadable={} tag_error={} timeout={} "
                   "permission={} other={}) relinked_n={} outstanding={} wall_clock={:.1f}s",
                   totals.found - static_cast<std::int64_t>(set_aside.this_run_total), totals.skipped, attention,
                   totals.found, set_aside.this_run_total, skip_sum(unresolved), unresolved.unreadable,
                   unresolved.tag_error, unresolved.timeout, unresolved.permission, unresolved.other,
                   local::scanner::content_relink::relinked_this_scan(*run.core.scan_session),
                   outstanding, wall_clock);
  if (attention > 0) CORVANE_LOG_INFO(kTarget, "[local-core] {} files need attention (tag errors) this run", attention);
}

// What the success terminal reports, read from the catalogue after the accounting.
struct SuccessFigures {
  std::int64_t terminal_files = 0;
  const local::ScanReconciliationReport& report;
  const SetAsideCounts& set_aside;
  const Result<std::uint32_t>& albums_before;
};

ScanSuccessTerminalPayload success_payload(const OrchestratorRun& run, const WalkTotals& totals,
                                           const SuccessFigures& figures) {
  const auto& snapshot = run.closing.snapshot;
  const std::uint64_t set_aside_this_run = figures.set_aside.this_run_total;
  ScanSuccessTerminalPayload payload;
  payload.cold_scan = totals.new_or_changed != 0;
  payload.walk_outcome = derive_walk_outcome_from_runs(run.folder_runs, run.force_walk);
  payload.walk_files_found = totals.found;
  payload.terminal_files = figures.terminal_files;
  payload.reconciliation_delta = figures.report.delta;
  payload.current_file = figures.terminal_files;
  payload.total_albums = figures.albums_before ? *figures.albums_before : 0;
  payload.total_tracks = saturating_u32(totals.found);
  payload.skipped_count = totals.skipped;
  auto error_files = run.engine->count_files_with_error_status();
  payload.files_error_count = error_files ? *error_files : 0;
  payload.failed_count = static_cast<std::uint64_t>(std::max<std::int64_t>(payload.files_error_count, 0)) +
                         snapshot.failed_base + set_aside_this_run;
  payload.set_aside = figures.set_aside.unresolved ? *figures.set_aside.unresolved : local::scan_skips::ScanSkipSummary{};
  payload.set_aside_this_run = set_aside_this_run;
  payload.set_aside_total = skip_sum(payload.set_aside);
  payload.tag_attention_count = figures.set_aside.this_run ? figures.set_aside.this_run->tag_error : 0;
  payload.indexed_count = totals.found - static_cast<std::int64_t>(set_aside_this_run);
  payload.sources_total = run.sources_total;
  payload.elapsed_ms = run.elapsed_ms();
  payload.errors_count = snapshot.failed_base;
  payload.session_backoffs = local_library::scan_storage_stall::active_session_backoffs_json(run.core.scan_stalls);
  payload.per_source_attention = attention_json(run);
  payload.relinked_n = local::scanner::content_relink::relinked_this_scan(*run.core.scan_session);
  if (auto split = run.engine->count_art_source_split(); split) {
    payload.art_source = {{"embedded", split->embedded}, {"mirror", split->mirror}, {"none", split->none},
                          {"sidecar", split->sidecar}};
  }
  return payload;
}

void record_fleet_metrics(const OrchestratorRun& run, const local::ScanReconciliationReport& report,
                          const SetAsideCounts& set_aside) {
  const auto zero_track_albums =
      static_cast<std::uint64_t>(std::max<std::int64_t>(count_albums_with_zero_present_tracks(*run.engine), 0));
  const auto workers = static_cast<std::uint32_t>(std::min<std::size_t>(run.parallel_workers, UINT32_MAX));
  const std::uint64_t held_max = local::io::write_guard_held_ms_session_max(*run.core.scan_session);
  const std::uint64_t loops = local::io::scan_loop_detected_count(*run.core.scan_session);
  scan_fleet_metrics::record_scan_fleet_metrics(run.core.scan_fleet_metrics, false, report.delta, workers,
                                                set_aside.this_run_total, held_max, loops, zero_track_albums);
  diagnostic_log::log("info", "library", "Local scan fleet metrics",
                      {{"scan_post_scan_gated_unstable", false},
                       {"scan_reconciliation_delta", report.delta},
                       {"scan_parallel_workers", workers},
                       {"scan_set_aside_count", set_aside.this_run_total},
                       {"scan_set_aside_total", set_aside.unresolved ? skip_sum(*set_aside.unresolved) : 0},
                       {"scan_write_guard_held_ms_max", held_max},
                       {"scan_loop_detected_count", loops},
                       {"albums_with_zero_present_tracks", zero_track_albums}});
}

// The success terminal goes to the page and, when a caller waits for it, the summary to the caller.
void announce_scan_success(OrchestratorRun& run, const WalkTotals& totals, std::int64_t terminal_files,
                           const local::ScanReconciliationReport& report, const SetAsideCounts& set_aside) {
  auto albums_before = total_albums(*run.engine);
  if (!albums_before) {
    CORVANE_LOG_WARN(kTarget, "[library] catalog stats before cleanup failed: {}", albums_before.error().message);
  }
  const ScanSuccessTerminalPayload payload =
      success_payload(run, totals, SuccessFigures{terminal_files, report, set_aside, albums_before});
  record_fleet_metrics(run, report, set_aside);
  run.closing.staged = payload;
  emit_successful_scan_complete_terminal(run.sink, run.closing.terminal_emitted, *run.closing.staged);
  run.closing.staged.reset();
  if (run.answer_at_terminal != nullptr && *run.answer_at_terminal) {
    (*run.answer_at_terminal)(aggregate_scan_summary_from_runs(
        *run.engine, run.start, run.folder_runs, run.closing.snapshot.failed_base, run.skipped_sources, false,
        std::nullopt, albums_before ? std::optional<std::uint32_t>(*albums_before) : std::nullopt, run.force_walk));
  }
}

void record_walk_outcomes(const OrchestratorRun& run) {
  std::vector<local_library::source_walk_state::WalkOutcomeEntry> outcomes;
  for (const auto& record : run.folder_runs) {
    outcomes.push_back({record.source_id, record.display_root, {record.run.status, record.run.files_found}});
  }
  if (auto recorded = local_library::source_walk_state::record_scan_walk_outcomes(outcomes); !recorded) {
    CORVANE_LOG_WARN(kTarget, "[local-core] record scan walk outcomes failed: {}", recorded.error().message);
  }
}

// After the terminal: the clean-up passes, the folders' run marks cleared and the closing signals.
void run_closing_passes(OrchestratorRun& run, const std::vector<std::int64_t>& scoped_albums, bool files_unchanged) {
  if (run.guards->force_finalize_requested()) {
    CORVANE_LOG_WARN(kTarget, "[local-core] force-finalize was requested — v114 gate runs only if drain quiescence "
                              "barrier reached");
  }
  run_post_scan_cleanup_passes(run.core, *run.engine, scoped_albums, {.files_unchanged = files_unchanged});
  for (std::int64_t folder_id : run.folder_ids) {
    if (auto cleared = local::scanner::freshness::clear_scan_run_incomplete(*run.engine, folder_id); !cleared) {
      CORVANE_LOG_WARN(kTarget, "[local-core] run-incomplete clear failed for folder {}: {}", folder_id,
                       cleared.error().message);
    }
  }
  // The next scan start skips its stranded-file sweep where this scan left nothing to recover.
  if (auto noted = local::scanner::recovery_mark::note_folders_with_nothing_to_recover(*run.engine, run.folder_ids);
      !noted) {
    CORVANE_LOG_WARN(kTarget, "[local-core] recovery mark not stored: {}", noted.error().message);
  }
  record_walk_outcomes(run);
  run.closing.catalog_change_to_announce = true;
  local_library::boot_catalog_snapshot::write_snapshot_after_scan_complete(run.core.boot_snapshot);
  local_library::health::run_health_check_after_scan_complete(run.shared_core);
}

}  // namespace

ScanResult finish_after_walk(OrchestratorRun& run) {
  auto& snapshot = run.closing.snapshot;
  if (run.folder_runs.empty()) return end_with_no_folders(run);
  const WalkTotals totals = walk_totals(run);
  register_active_scan_runs(run);
  DrainOutcome drained;
  if (auto ended = drain_tag_reads(run, totals, drained)) return *ended;
  snapshot.failed_base = totals.errors + drained.errors;
  snapshot.current_file = static_cast<std::int64_t>(drained.processed);
  if (auto ended = end_if_interrupted(run, totals)) return *ended;
  const std::uint64_t materialized = settle_scanned_folders(run);
  run.closing.success_armed = true;

  const std::int64_t terminal_files = terminal_files_for_walk(*run.engine, run.folder_ids, totals.found);
  const FinalizeHeartbeatContext finalize = finalize_context(run, totals);
  if (auto bailed = finalize_heartbeat_or_bail(run.closing, finalize, kFinalizeReconcilingTotals)) return *bailed;
  const local::ScanReconciliationReport report = reconcile_scan_accounting(run, totals);
  if (auto bailed = finalize_heartbeat_or_bail(run.closing, finalize, kFinalizeCheckingAttentionItems)) return *bailed;
  const SetAsideCounts set_aside = count_set_aside(run, totals);
  log_scan_account(run, totals, set_aside);
  if (auto bailed = finalize_heartbeat_or_bail(run.closing, finalize, kFinalizeCountingAlbums)) return *bailed;
  announce_scan_success(run, totals, terminal_files, report, set_aside);

  // Only the clean-up passes read the albums in scope: the answer does not wait for them.
  run_closing_passes(run, scoped_album_ids(run), files_left_as_they_were(run, materialized));
  auto albums_after = total_albums(*run.engine);
  if (!albums_after) {
    CORVANE_LOG_WARN(kTarget, "[library] catalog stats after cleanup failed: {}", albums_after.error().message);
  }
  return run.finish(aggregate_scan_summary_from_runs(*run.engine, run.start, run.folder_runs, snapshot.failed_base,
                                                     run.skipped_sources, false, std::nullopt,
                                                     albums_after ? std::optional<std::uint32_t>(*albums_after)
                                                                  : std::nullopt,
                                                     run.force_walk));
}

}  // namespace corvane::local_core_adapter
