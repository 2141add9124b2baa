// The per-source walk of a scan run: each source is vetted, handed to the engine's folder scan
// on a worker thread and watched from the run's thread (walk heartbeats, storage and reconcile
// stalls, cancel and forced finish) until the engine answers with the folder's scan run.

#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "corvane-local/catalog/model.hpp"
#include "corvane-local/scanner/session.hpp"
#include "local_library/upkeep/boot_catalog_scan.hpp"
#include "local_library/sources/library_path_util.hpp"
#include "local_library/scan_orchestration/scan_materialize.hpp"
#include "local_library/scan_orchestration/scan_orchestrator_run.hpp"
#include "local_library/scan_orchestration/scan_storage_stall.hpp"
#include "local_library/sources/source_folder_sync.hpp"
#include "local_library/sources/source_walk_state.hpp"
#include "local_library/sources/sources.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"

namespace corvane::local_core_adapter {
namespace {

using Clock = std::chrono::steady_clock;
using local::model::ScanRun;
namespace stall = local_library::scan_storage_stall;

// The engine's answer for one hand-off, filled once by the worker thread.
struct HandOff {
  std::mutex mutex;
  std::condition_variable done_changed;
  std::optional<Result<ScanRun>> result;  // guarded by mutex
  bool done = false;                       // guarded by mutex

  std::optional<Result<ScanRun>> take() {
    std::lock_guard lock(mutex);
    return std::exchange(result, std::nullopt);
  }
  bool wait_done(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return done_changed.wait_for(lock, limit, [this] { return done; });
  }
};

std::thread start_walk_worker(const std::shared_ptr<HandOff>& hand_off, SharedLibrary engine, std::int64_t folder_id,
                              bool force_walk) {
  return std::thread([hand_off, engine = std::move(engine), folder_id, force_walk] {
    Result<ScanRun> run = Error("walk worker ended without a result");
    try {
      run = engine->start_scan_for_orchestrator(folder_id, force_walk);
    } catch (const std::exception& error) {
      run = Error(std::string("walk worker failed: ") + error.what());
    }
    std::lock_guard lock(hand_off->mutex);
    hand_off->result = std::move(run);
    hand_off->done = true;
    hand_off->done_changed.notify_all();
  });
}

// Joins the worker within `limit`; a worker still running is left to end on its own.
void join_walk_worker_with_timeout(std::thread worker, HandOff& hand_off, std::chrono::milliseconds limit,
                                   const std::string& walk_path) {
  if (!worker.joinable()) return;
  if (hand_off.wait_done(limit)) {
    worker.join();
    return;
  }
  CORVANE_LOG_WARN(kTarget, "[local-core] walk worker for {} did not end within {} ms — detached", walk_path,
                   limit.count());
  worker.detach();
}

std::int64_t present_files_under(const local::LocalLibrary& engine, const std::string& root) {
  auto reader = engine.read_connection();
  auto count = local_library::boot_catalog_scan::count_present_files_for_source_prefix(*reader, root);
  return count ? *count : 0;
}

std::string progress_text(const std::string& walk_path, const local::scanner::WalkProgressDetail& walk) {
  if (walk.phase == "reconcile" && walk.audio_files != 0) {
    return fmt::format("{} — reconciling {}/{}", walk_path, walk.entries_seen, walk.audio_files);
  }
  if (walk.iso_skipped != 0) {
    return fmt::format("{} — {} entries ({} disc images skipped)", walk_path, walk.entries_seen, walk.iso_skipped);
  }
  return fmt::format("{} — {} entries", walk_path, walk.entries_seen);
}

bool source_marked_unavailable(const std::string& id) {
  auto listed = sources::read_sources_json();
  if (!listed) return false;
  for (const auto& source : *listed) {
    if (source.id == id) {
      if (source.status == "offline" || source.status == "auth_failed" || source.status == "unmounted") {
        CORVANE_LOG_INFO(kTarget, "[local-core] skip unmounted source id={} path={}", id, source.path);
        return true;
      }
      return false;
    }
  }
  return false;
}

struct Vetted {
  std::string root;
  std::string walk_path;
};

// Steps 1 to 5: whether the source may be walked, and where.
std::optional<Vetted> vet_source(OrchestratorRun& run, const scan_orchestration::ScanSource& source,
                                 std::uint64_t index) {
  if (stall::source_backoff_active(run.core.scan_stalls, source.id)) {
    CORVANE_LOG_WARN(kTarget, "[local-core] skip source id={}: storage stall backoff active this session", source.id);
    if (auto message = stall::source_stall_message(run.core.scan_stalls, source.id)) {
      run.send({{"phase", "storage_stall"}, {"error", *message}, {"source_index", index},
                {"sources_total", run.sources_total}, {"storage_stall_backoff", true},
                {"elapsed_ms", run.elapsed_ms()}});
    }
    run.skipped_sources.push_back(source.id);
    return std::nullopt;
  }
  if (source_marked_unavailable(source.id)) {
    run.skipped_sources.push_back(source.id);
    return std::nullopt;
  }
  auto skip = [&](std::string line, bool path_error) -> std::optional<Vetted> {
    CORVANE_LOG_WARN(kTarget, "[local-core] skip source id={}: {}", source.id, line);
    run.skipped_sources.push_back(source.id);
    if (path_error) ++run.path_errors;
    return std::nullopt;
  };
  auto root = library_path_util::resolve_library_path(source.path);
  if (!root) return skip(fmt::format("failed to resolve root '{}': {}", source.path, root.error().message), true);
  if (!run.active_paths.empty()) {
    const std::string display = library_path_util::display_library_path(*root);
    bool listed = run.active_paths.contains(display);
    for (const auto& active : run.active_paths) listed = listed || library_path_util::path_is_same_or_under(*root, active);
    if (!listed) return skip(fmt::format("root '{}' not in active paths", *root), false);
  }
  std::error_code ignored;
  if (source.scan_path) {
    auto walk = library_path_util::resolve_library_path(*source.scan_path);
    if (!walk) {
      return skip(fmt::format("failed to resolve scan path '{}': {}", *source.scan_path, walk.error().message), true);
    }
    if (!library_path_util::path_is_same_or_under(*walk, *root)) {
      return skip(fmt::format("scan path '{}' not under root '{}'", *walk, *root), true);
    }
    if (!std::filesystem::is_directory(*walk, ignored)) return skip("scan path is not a directory: " + *walk, true);
    return Vetted{*root, *walk};
  }
  if (!std::filesystem::is_directory(*root, ignored)) return skip("root is not a directory: " + *root, true);
  return Vetted{*root, *root};
}

struct WatchOutcome {
  std::optional<Result<ScanRun>> result;
  bool done_seen = false;
  bool interrupted = false;
  bool stalled = false;
  bool cancel_requested = false;
  std::string interrupt_reason = "walk interrupted";
};

using WalkProgress = local::scanner::WalkProgressDetail;

// What the watch of one hand-off remembers between its looks at the walk's progress.
struct WalkWatch {
  OrchestratorRun& run;
  const scan_orchestration::ScanSource& source;
  const std::string& walk_path;
  std::uint64_t index = 0;
  std::int64_t folder_id = 0;
  bool read_beside = false;
  std::string last_path{};
  std::uint64_t last_entries = 0;
  Clock::time_point last_change = Clock::now();
  // Reconcile progress: the last count seen and since when it has not grown.
  bool reconcile_tracked = false;
  std::uint64_t reconcile_count = 0;
  Clock::time_point reconcile_since = Clock::now();
  Clock::time_point last_heartbeat_log = Clock::now() - std::chrono::seconds(5);
  bool active_seen = false;

  // The fields every progress event of this source carries.
  nlohmann::json common(nlohmann::json payload) const {
    payload["source_index"] = index;
    payload["sources_total"] = run.sources_total;
    payload["elapsed_ms"] = run.elapsed_ms();
    return payload;
  }
};

void send_stuck_notice_once(const WalkWatch& watch) {
  OrchestratorRun& run = watch.run;
  if (!run.core.scan_stalls.stuck_restart.load() || run.stuck_sent) return;
  CORVANE_LOG_ERROR(kTarget, "[local-core] Scan stuck — restart Corvane");
  run.send(watch.common({{"phase", "scan_stuck"}, {"error", "Scan stuck — restart Corvane"}}));
  run.stuck_sent = true;
}

// A forced finish or a cancel stops the watch and asks the engine's walk to stop.
bool stop_requested(OrchestratorRun& run, WatchOutcome& out) {
  if (run.guards->force_finalize_requested()) {
    local::scanner::request_scan_cancel(*run.core.scan_session);
    out.interrupted = true;
    out.interrupt_reason = "scan force-finalize requested";
    return true;
  }
  if (local::scanner::scan_cancel_requested(*run.core.scan_session)) {
    local::scanner::request_scan_cancel(*run.core.scan_session);
    out.cancel_requested = true;
    return true;
  }
  return false;
}

nlohmann::json storage_stall_event(const std::string& message, const WalkProgress& walk) {
  return {{"phase", "storage_stall"}, {"error", message}, {"storage_stall_path", walk.current_path},
          {"errors_count", 1}};
}

// A walk whose entry count and path have not moved for the stall limit meets storage that does
// not answer: the walk is stopped and the source's stall counted.
bool storage_stalled(WalkWatch& watch, const WalkProgress& walk, Clock::time_point now, WatchOutcome& out) {
  if (walk.phase != "walk") return false;
  if (walk.entries_seen != watch.last_entries || walk.current_path != watch.last_path) {
    watch.last_entries = walk.entries_seen;
    watch.last_path = walk.current_path;
    watch.last_change = now;
    return false;
  }
  if (now - watch.last_change < watch.run.timings.storage_stall) return false;
  const std::string message = "Storage isn't responding at " + walk.current_path;
  CORVANE_LOG_ERROR(kTarget, "[local-core] {}", message);
  diagnostic_log::log("error", "library", message, {{"entries", walk.entries_seen}, {"phase", walk.phase}});
  watch.run.send(watch.common(storage_stall_event(message, walk)));
  const std::uint32_t stalls = stall::record_source_stall(watch.run.core.scan_stalls, watch.source.id, watch.source.path);
  if (stalls > 2) {
    CORVANE_LOG_WARN(kTarget, "[local-core] source id={} hit {} storage stalls — session backoff scheduled",
                     watch.source.id, stalls);
  }
  local::scanner::request_scan_cancel(*watch.run.core.scan_session);
  out.interrupted = true;
  out.stalled = true;
  out.interrupt_reason = message;
  return true;
}

std::string reconcile_stall_message(std::int64_t secs, const WalkProgress& walk) {
  return fmt::format("reconcile stalled after {}s at {}/{} — possible write-lock contention", secs,
                     walk.entries_seen, std::max<std::uint64_t>(walk.audio_files, 1));
}

nlohmann::json reconcile_stall_event(const std::string& message, const std::string& walk_path) {
  return {{"phase", "storage_stall"}, {"error", message}, {"current_file", 0}, {"total_files", -1},
          {"current_path", walk_path}, {"eta_ms", 0}, {"files_per_second", 0.0},
          {"errors_count", 1}};
}

// A reconcile whose count has not grown for the stall limit waits on the write lock: the walk is stopped.
bool reconcile_stalled(WalkWatch& watch, const WalkProgress& walk, Clock::time_point now, WatchOutcome& out) {
  if (walk.phase != "reconcile") {
    watch.reconcile_tracked = false;
    return false;
  }
  if (!watch.reconcile_tracked || walk.entries_seen > watch.reconcile_count) {
    watch.reconcile_tracked = true;
    watch.reconcile_count = walk.entries_seen;
    watch.reconcile_since = now;
    return false;
  }
  if (now - watch.reconcile_since < watch.run.timings.reconcile_stall) return false;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - watch.reconcile_since).count();
  const std::string message = reconcile_stall_message(secs, walk);
  CORVANE_LOG_ERROR(kTarget, "[local-core] {}", message);
  diagnostic_log::log("error", "library", message,
                      {{"phase", walk.phase}, {"entries", walk.entries_seen}, {"total", walk.audio_files}});
  // Not a terminal: the run goes on with the folder's partial run and the next sources, so
  // this is reported as a stall, never as the "error" that would close the scan on the page.
  watch.run.send(watch.common(reconcile_stall_event(message, watch.walk_path)));
  local::scanner::request_scan_cancel(*watch.run.core.scan_session);
  out.interrupted = true;
  out.interrupt_reason = message;
  return true;
}

void start_reading_beside_walk(WalkWatch& watch, const WalkProgress& walk) {
  if (walk.phase != "walk" && walk.phase != "commit" && walk.phase != "reconcile") return;
  watch.active_seen = true;
  // The tag reads the walk has committed are read while it walks on.
  if (!watch.read_beside) {
    OrchestratorRun& run = watch.run;
    watch.read_beside = run.overlap.start_beside_walk(*run.engine, watch.folder_id, run.parallel_workers, *run.guards);
  }
}

nlohmann::json walk_done_event(const WalkProgress& walk, const std::string& walk_path) {
  return {{"phase", "done"}, {"walk_finished", true}, {"current_file", walk.entries_seen},
          {"total_files", std::max<std::uint64_t>(walk.entries_seen, 1)},
          {"walk_entries", walk.entries_seen}, {"entries_seen", walk.entries_seen},
          {"entries_found", walk.entries_seen}, {"audio_files", walk.audio_files},
          {"current_path", walk_path}, {"eta_ms", 0}, {"files_per_second", 0.0}, {"errors_count", 0}};
}

void announce_walk_done_once(const WalkWatch& watch, const WalkProgress& walk, WatchOutcome& out) {
  if (walk.phase != "done" || !watch.active_seen || out.done_seen) return;
  out.done_seen = true;
  CORVANE_LOG_INFO(kTarget,
                   "[local-core] walk complete phase=done walk_entries={} audio_files={} — one counter, awaiting "
                   "scan result",
                   walk.entries_seen, walk.audio_files);
  watch.run.send(watch.common(walk_done_event(walk, watch.walk_path)));
}

void log_watch_heartbeat_if_due(WalkWatch& watch, const WalkProgress& walk, Clock::time_point now) {
  if (now - watch.last_heartbeat_log < std::chrono::seconds(5)) return;
  if (walk.phase == "reconcile") {
    CORVANE_LOG_INFO(kTarget, "[local-core] reconcile heartbeat processed={}/{} removed_phase={}",
                     walk.entries_seen, walk.audio_files, walk.phase);
  } else {
    CORVANE_LOG_INFO(kTarget, "[local-core] walk heartbeat phase={} path={} entries={} audio={} iso_skipped={}",
                     walk.phase, walk.current_path, walk.entries_seen, walk.audio_files, walk.iso_skipped);
  }
  watch.last_heartbeat_log = now;
}

nlohmann::json walk_progress_event(const WalkProgress& walk, const std::string& walk_path) {
  const bool reconciling = walk.phase == "reconcile";
  return {{"phase", reconciling ? "reconciling" : "enumerating"}, {"current_file", walk.entries_seen},
          {"total_files", reconciling && walk.audio_files != 0 ? static_cast<std::int64_t>(walk.audio_files)
                                                              : std::int64_t{-1}},
          {"walk_entries", walk.entries_seen}, {"entries_seen", walk.entries_seen},
          {"audio_files", walk.audio_files}, {"current_path", progress_text(walk_path, walk)},
          {"eta_ms", -1}, {"files_per_second", 0.0}, {"errors_count", 0}};
}

// Step 9: watches one hand-off until the engine answers or the loop must stop.
WatchOutcome watch_walk(OrchestratorRun& run, HandOff& hand_off, const scan_orchestration::ScanSource& source,
                        const std::string& walk_path, std::uint64_t index, std::int64_t folder_id) {
  WatchOutcome out;
  WalkWatch watch{run, source, walk_path, index, folder_id};
  while (true) {
    run.guards->touch();
    send_stuck_notice_once(watch);
    if (stop_requested(run, out)) break;
    const WalkProgress walk = local::scanner::walk_progress_detail(*run.core.scan_session);
    const auto now = Clock::now();
    if (storage_stalled(watch, walk, now, out)) break;
    if (reconcile_stalled(watch, walk, now, out)) break;
    start_reading_beside_walk(watch, walk);
    announce_walk_done_once(watch, walk, out);
    if ((out.result = hand_off.take())) break;
    log_watch_heartbeat_if_due(watch, walk, now);
    run.send(watch.common(walk_progress_event(walk, walk_path)));
    if ((out.result = hand_off.take())) break;
    if (hand_off.wait_done(run.timings.watch_period)) {
      out.result = hand_off.take();
      if (out.result) break;
    }
  }
  return out;
}

enum class SourceEnd { Next, Cancelled };

// How long a walk that reported its end may take to hand over its run record.
constexpr std::chrono::seconds kWorkerResultWait{60};

// A walked folder joins the overlap drain, which starts with the first folder that leaves tag
// reads queued; what it has read so far is materialised for the album wall.
void service_overlap_drain(OrchestratorRun& run, std::int64_t folder_id) {
  run.overlap.register_folder(folder_id);
  auto pending = run.engine->pending_job_count_for_folder_ids({folder_id});
  run.overlap.ensure_started(*run.engine, folder_id, pending ? *pending : 0, run.parallel_workers, *run.guards);
  const auto& snapshot = run.closing.snapshot;
  run.overlap.walk_files_found = snapshot.walk_files_found;
  run.overlap.walk_files_skipped = snapshot.skipped_count;
  if (run.overlap.started()) {
    try_incremental_materialize_and_local_art(run.core, *run.engine, run.folder_ids, "overlap_tag_read");
  }
}

nlohmann::json source_start_event(const OrchestratorRun& run, const std::string& walk_path, std::uint64_t index) {
  return {{"phase", "enumerating"}, {"current_file", 0}, {"total_files", -1}, {"current_path", walk_path},
          {"source_index", index}, {"sources_total", run.sources_total}, {"elapsed_ms", run.elapsed_ms()},
          {"eta_ms", -1}, {"files_per_second", 0.0}, {"errors_count", 0}};
}

// The walk is over: the worker is given the time its run record needs, else the record is read
// back from the catalogue.
void await_run_record_after_walk(OrchestratorRun& run, HandOff& hand_off, WatchOutcome& watched,
                                 std::int64_t folder_id) {
  CORVANE_LOG_INFO(kTarget, "[local-core] awaiting start_scan() result after walk terminal");
  const bool returned = hand_off.wait_done(kWorkerResultWait);
  if (returned) watched.result = hand_off.take();
  if (!returned) {
    CORVANE_LOG_WARN(kTarget, "[local-core] start_scan() did not return within {}s after walk terminal — using DB fallback",
                     kWorkerResultWait.count());
  } else if (!watched.result) {
    CORVANE_LOG_WARN(kTarget, "[local-core] scan worker channel closed before result");
  }
  if (!watched.result) {
    if (auto recovered = recover_folder_scan_run(*run.engine, folder_id)) {
      CORVANE_LOG_INFO(kTarget, "[local-core] recovered scan_run id={} status={} for folder_id={} from DB after walk terminal",
                       recovered->id, recovered->status, folder_id);
      watched.result = *recovered;
    }
  }
}

struct HandedOffScan {
  std::optional<ScanRun> scan_run;
  bool stalled = false;
  bool cancelled = false;
};

// The folder's scan handed to a worker thread and watched; a hand-off that brought no run
// record is tried once more.
Result<HandedOffScan> hand_off_folder_scan(OrchestratorRun& run, const scan_orchestration::ScanSource& source,
                                           const std::string& walk_path, std::uint64_t index, std::int64_t folder_id) {
  HandedOffScan handed;
  for (int attempt = 1; attempt <= 2 && !handed.scan_run; ++attempt) {
    if (attempt == 2) {
      CORVANE_LOG_WARN(kTarget, "[local-core] retrying folder scan handoff for {} (attempt 2)", walk_path);
    }
    local::scanner::reset_walk_progress_display(*run.core.scan_session);
    auto hand_off = std::make_shared<HandOff>();
    std::thread worker = start_walk_worker(hand_off, run.engine, folder_id, run.force_walk);
    WatchOutcome watched = watch_walk(run, *hand_off, source, walk_path, index, folder_id);
    handed.stalled = handed.stalled || watched.stalled;
    if (!watched.result && watched.done_seen && !watched.interrupted) {
      await_run_record_after_walk(run, *hand_off, watched, folder_id);
    }
    join_walk_worker_with_timeout(std::move(worker), *hand_off, std::chrono::seconds(5), walk_path);
    if (watched.result) {
      if (!*watched.result) {
        return Error(fmt::format("failed to start local-core scan for {}: {}", walk_path,
                                 watched.result->error().message));
      }
      handed.scan_run = std::move(**watched.result);
      break;
    }
    if (watched.interrupted) {
      CORVANE_LOG_ERROR(kTarget, "[local-core] {} — proceeding with partial scan_run if available",
                        watched.interrupt_reason);
      if (auto recovered = recover_folder_scan_run(*run.engine, folder_id)) {
        handed.scan_run = *recovered;
        break;
      }
      ++run.path_errors;
      // A stalled or force-finished walk is not handed off again: the cancel request stands.
      break;
    }
    if (watched.cancel_requested) {
      handed.cancelled = true;
      return handed;
    }
    if (attempt == 2) {
      CORVANE_LOG_ERROR(kTarget, "[local-core] folder scan handoff failed for {} after 2 attempts — skipping folder",
                        walk_path);
      ++run.path_errors;
    }
  }
  return handed;
}

std::uint32_t add_capped_at_u32_max(std::uint32_t total, std::int64_t count) {
  return static_cast<std::uint32_t>(std::min<std::int64_t>(std::int64_t{total} + std::max<std::int64_t>(count, 0),
                                                           std::numeric_limits<std::uint32_t>::max()));
}

void add_to_snapshot_totals(OrchestratorRun& run, const scan_orchestration::ScanSource& source,
                            const std::string& display_root, const ScanRun& scan_run) {
  auto& snapshot = run.closing.snapshot;
  snapshot.folder_ids = run.folder_ids;
  snapshot.walk_files_found = add_capped_at_u32_max(snapshot.walk_files_found, scan_run.files_found);
  snapshot.skipped_count = add_capped_at_u32_max(snapshot.skipped_count, scan_run.files_skipped);
  snapshot.files_new_or_changed += static_cast<std::uint32_t>(
      std::max<std::int64_t>(scan_run.files_added + scan_run.files_updated, 0));
  snapshot.source_paths[source.id] = {display_root};
}

// The folder joins the run: its run record, its walk outcome, the drains and the run's totals.
void add_scanned_folder(OrchestratorRun& run, const scan_orchestration::ScanSource& source, const std::string& root,
                        std::int64_t folder_id, const ScanRun& scan_run, bool stalled) {
  run.folder_ids.push_back(folder_id);
  run.guards->register_folder(folder_id);
  const std::string display_root = library_path_util::display_library_path(root);
  run.folder_runs.push_back({source.id, display_root, scan_run});
  if (auto recorded = local_library::source_walk_state::record_source_walk_outcome_inner(
          source.id, root, stalled ? 0 : scan_run.files_found, stalled ? "stalled" : scan_run.status, stalled);
      !recorded) {
    CORVANE_LOG_WARN(kTarget, "[local-core] record walk outcome failed source_id={}: {}", source.id,
                     recorded.error().message);
  }
  local::jobs::parallel_drain::register_parallel_drain_folder(run.drain_folders, folder_id);
  service_overlap_drain(run, folder_id);
  add_to_snapshot_totals(run, source, display_root, scan_run);
}

Result<SourceEnd> walk_one_source(OrchestratorRun& run, const scan_orchestration::ScanSource& source,
                                  std::uint64_t index) {
  std::optional<Vetted> vetted = vet_source(run, source, index);
  if (!vetted) return SourceEnd::Next;
  const std::string& walk_path = vetted->walk_path;
  CORVANE_LOG_INFO(kTarget, "[local-core] scan source id={} root={} walk={}", source.id, vetted->root, walk_path);
  run.send(source_start_event(run, walk_path, index));
  auto folder = run.engine->add_folder(walk_path);
  if (!folder) return Error(fmt::format("failed to add folder {}: {}", walk_path, folder.error().message));
  const std::int64_t folder_id = folder->id;
  // A folder read beside its walk that the run then leaves out is withdrawn from the drain.
  struct LeftOut {
    OverlapTagReadDrain& overlap;
    local::scanner::ScanSession& session;
    std::int64_t folder_id;
    bool kept = false;
    ~LeftOut() {
      if (!kept) overlap.withdraw_folder(session, folder_id);
    }
  } left_out{run.overlap, *run.core.scan_session, folder_id};

  auto handed = hand_off_folder_scan(run, source, walk_path, index, folder_id);
  if (!handed) return std::move(handed).error();
  if (handed->cancelled) return SourceEnd::Cancelled;
  if (!handed->scan_run) return SourceEnd::Next;
  const ScanRun& scan_run = *handed->scan_run;
  // A walk that found no file sets none aside and adds none, so the files the source held before
  // it are counted here, only when it matters.
  if (scan_run.files_found == 0) {
    if (const std::int64_t present = present_files_under(*run.engine, vetted->root); present > 0) {
      handle_hollow_mount_source(run.core, source.id, source.path, present);
      ++run.path_errors;
      return SourceEnd::Next;
    }
  }
  left_out.kept = true;
  add_scanned_folder(run, source, vetted->root, folder_id, scan_run, handed->stalled);
  return SourceEnd::Next;
}

}  // namespace

Result<WalkPhaseEnd> walk_sources(OrchestratorRun& run) {
  for (std::size_t i = 0; i < run.sources.size(); ++i) {
    auto ended = walk_one_source(run, run.sources[i], i);
    if (!ended) {
      run.overlap.stop_and_join(std::chrono::seconds(30));
      return std::move(ended).error();
    }
    if (*ended == SourceEnd::Cancelled) {
      const std::string walk_path = run.sources[i].scan_path.value_or(run.sources[i].path);
      local::scanner::clear_scan_cancel(*run.core.scan_session);
      run.sink.send({{"phase", "cancelled"}, {"current_file", 0}, {"total_files", -1}, {"current_path", walk_path},
                     {"elapsed_ms", run.elapsed_ms()}, {"eta_ms", 0}, {"files_per_second", 0.0},
                     {"errors_count", 0}});
      run.closing.terminal_emitted = true;
      run.overlap.stop_and_join(std::chrono::seconds(30));
      return WalkPhaseEnd::Cancelled;
    }
  }
  return WalkPhaseEnd::Walked;
}

}  // namespace corvane::local_core_adapter
