#include "local_library/scan_orchestration/scan_recovery.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "corvane-local/scan_skips/scan_skips.hpp"
#include "corvane-local/scanner/content_relink.hpp"
#include "corvane-local/scanner/tags/folder_gate.hpp"
#include "corvane-local/scanner/tags/sweeps.hpp"
#include "corvane-local/scanner/timing.hpp"
#include "local_library/engine_handle/catalog_changed_signal.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "local_library/reads/local_core_reads.hpp"
#include "local_library/scan_orchestration/scan_guards.hpp"
#include "local_library/scan_orchestration/scan_session.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "corvane-local/scanner/session.hpp"
#include "logging/logging.hpp"

namespace corvane::local_core_adapter {
namespace {

using Clock = std::chrono::steady_clock;
namespace drain = local::jobs::parallel_drain;

constexpr std::chrono::seconds kQuiescenceLimit{3600};
constexpr std::chrono::seconds kShutdownLimit{120};
constexpr std::size_t kBulkRetryWorkers = 4;

struct RetryTexts {
  std::string_view requeued;
  std::string_view complete;
  std::string_view drain_failed;
  std::string_view enqueue_failed;
};

std::uint32_t add_saturating(std::uint32_t a, std::uint32_t b) {
  return b > std::numeric_limits<std::uint32_t>::max() - a ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

drain::ParallelScanDrainOptions guarded_options(const scan_supervisor::ScanOrchestrationGuards& guards,
                                                std::size_t workers) {
  drain::ParallelScanDrainOptions options;
  options.generation = guards.generation();
  options.refuse_commits = guards.writer_abandon_flag();
  options.heartbeat = guards.touch_callback();
  options.workers = workers;
  options.adaptive = true;
  return options;
}

template <class Requeue>
void run_retry_pass(const local::LocalLibrary& engine, const std::vector<std::int64_t>& folder_ids,
                    const scan_supervisor::ScanOrchestrationGuards& guards, std::size_t workers,
                    const RetryTexts& texts, Requeue requeue) {
  const auto started = Clock::now();
  struct AddTime {
    local::scanner::ScanSession& session;
    Clock::time_point started;
    ~AddTime() {
      session.timings.retry_pass_ns.fetch_add(static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started).count()));
    }
  } add_time{engine.scan_session(), started};
  if (folder_ids.empty() || guards.force_finalize_requested()) return;
  Result<std::uint32_t> queued = requeue();
  if (!queued) {
    CORVANE_LOG_WARN(kTarget, "{}", fmt::format(fmt::runtime(texts.enqueue_failed), queued.error().message));
    return;
  }
  if (*queued == 0) return;
  CORVANE_LOG_INFO(kTarget, "{}", fmt::format(fmt::runtime(texts.requeued), *queued, workers));
  auto drained = drain::drain_read_tags_blocking(engine, drain::parallel_drain_folder_ids(folder_ids),
                                                 guarded_options(guards, workers), kQuiescenceLimit, kShutdownLimit);
  if (drained) {
    CORVANE_LOG_INFO(kTarget, "{}", fmt::format(fmt::runtime(texts.complete), drained->first, drained->second));
  } else {
    CORVANE_LOG_WARN(kTarget, "{}", fmt::format(fmt::runtime(texts.drain_failed), drained.error().message));
  }
}

}  // namespace

void run_refused_commit_retry_pass(const local::LocalLibrary& engine, const std::vector<std::int64_t>& folder_ids,
                                   const scan_supervisor::ScanOrchestrationGuards& guards, std::size_t workers) {
  run_retry_pass(engine, folder_ids, guards, workers,
                 {"[local-core] refused-commit retry pass: re-enqueued {} read_tags job(s) at {} worker(s)",
                  "[local-core] refused-commit retry pass complete: processed={} errors={}",
                  "[local-core] refused-commit retry pass drain failed: {}",
                  "[local-core] refused-commit recovery enqueue failed: {}"},
                 [&] { return engine.requeue_read_tags_refused_commit_recovery(folder_ids); });
}

void run_timeout_scan_skip_retry_pass(const local::LocalLibrary& engine, const std::vector<std::int64_t>& folder_ids,
                                      const scan_supervisor::ScanOrchestrationGuards& guards, std::size_t workers) {
  run_retry_pass(engine, folder_ids, guards, workers,
                 {"[local-core] timeout retry pass: re-enqueued {} read_tags job(s) at {} worker(s)",
                  "[local-core] timeout retry pass complete: processed={} errors={}",
                  "[local-core] timeout retry pass drain failed: {}", "[local-core] timeout retry enqueue failed: {}"},
                 [&] { return local::scan_skips::retry_all_unresolved_timeout_scan_skips(engine); });
}

void run_tag_error_scan_skip_retry_pass(const local::LocalLibrary& engine,
                                        const std::vector<std::int64_t>& folder_ids,
                                        const scan_supervisor::ScanOrchestrationGuards& guards, std::size_t workers) {
  run_retry_pass(engine, folder_ids, guards, workers,
                 {"[local-core] tag_error retry pass: re-enqueued {} read_tags job(s) at {} worker(s)",
                  "[local-core] tag_error retry pass complete: processed={} errors={}",
                  "[local-core] tag_error retry pass drain failed: {}",
                  "[local-core] tag_error retry enqueue failed: {}"},
                 [&] { return local::scan_skips::retry_all_unresolved_tag_error_scan_skips(engine); });
}

void reclaim_stuck_scan_stragglers(const local::LocalLibrary& engine, const std::vector<std::int64_t>& folder_ids,
                                   Clock::time_point last_progress, Clock::duration min_age, std::string_view context,
                                   const scan_supervisor::ScanOrchestrationGuards& guards,
                                   const drain::ParallelScanDrainHandle* parallel) {
  const auto age = Clock::now() - last_progress;
  if (age < min_age) return;
  auto counts = local::scan_skips::scan_job_status_counts_for_folder_ids(engine, folder_ids);
  if (!counts || counts->running == 0) return;
  CORVANE_LOG_WARN(kTarget, "[local-core] {}: drain stall {}s with {} running job(s) — yielding writer before force-fail",
                   context, std::chrono::duration_cast<std::chrono::seconds>(age).count(), counts->running);
  guards.writer_abandon_flag()->store(true);
  guards.generation().advance();
  if (parallel != nullptr && !parallel->wait_for_writer_quiescence(std::chrono::seconds(5))) {
    CORVANE_LOG_WARN(kTarget, "[local-core] writer quiescence timeout during drain reclaim — proceeding with force-fail");
  }
  auto failed = local::scan_skips::fail_running_scan_jobs_with_deadline(
      engine, folder_ids, std::string(context) + ": drain stall force-fail", std::chrono::seconds(60));
  if (!failed) {
    CORVANE_LOG_WARN(kTarget, "[local-core] {}: stuck job force-fail failed after writer yield: {}", context,
                     failed.error().message);
  } else if (*failed > 0) {
    CORVANE_LOG_WARN(kTarget, "[local-core] {}: force-failed {} stuck running job(s) after writer yield", context,
                     *failed);
  } else {
    CORVANE_LOG_INFO(kTarget, "[local-core] {}: writer-yield reclaim complete — no running jobs updated", context);
  }
  if (!guards.force_finalize_requested()) guards.writer_abandon_flag()->store(false);
}

nlohmann::json bulk_scan_skip_retry_report_json(const BulkScanSkipRetryReport& report) {
  return {{"timeout_retried", report.timeout_retried}, {"tag_error_retried", report.tag_error_retried},
          {"total_retried", report.total_retried},     {"drain_processed", report.drain_processed},
          {"drain_errors", report.drain_errors},       {"albums_after", report.albums_after},
          {"relinked_n", report.relinked_n}};
}

Result<BulkScanSkipRetryReport> run_bulk_scan_skip_retry_drain(LocalCoreHandle& core,
                                                               const BulkRetryProgress& progress) {
  auto engine = local_core(core);
  if (!engine) return std::move(engine).error();
  if (local_library::scan_session::orchestrated_scan_running(core) ||
      local_library::scan_session::cross_process_scan_active()) {
    return Error("library scan in progress — retry-all unavailable until scan completes");
  }
  const local::LocalLibrary& library = **engine;
  BulkScanSkipRetryReport report;
  report.relinked_n = local::scanner::content_relink::relink_orphaned_identities_all_folders(library).value_or(0);
  if (report.relinked_n > 0) {
    CORVANE_LOG_INFO(kTarget, "[local-core] retry-all content-identity backfill relinked_n={}", report.relinked_n);
  }
  auto timeouts = local::scan_skips::retry_all_unresolved_timeout_scan_skips(library);
  if (!timeouts) return Error("timeout retry enqueue failed: " + timeouts.error().message);
  report.timeout_retried = *timeouts;
  auto tag_errors = local::scan_skips::retry_all_tag_error_scan_skips_including_terminal(library);
  if (!tag_errors) return Error("tag_error retry enqueue failed: " + tag_errors.error().message);
  report.tag_error_retried = *tag_errors;
  auto missing = library.retry_all_missing_files();
  if (!missing) return Error("missing-file retry enqueue failed: " + missing.error().message);
  report.total_retried = add_saturating(add_saturating(report.timeout_retried, report.tag_error_retried), *missing);
  if (report.total_retried == 0) {
    report.albums_after = total_albums(library).value_or(0);
    return report;
  }
  auto folders = library.pending_read_tags_folder_ids();
  if (!folders) return Error("pending folder ids failed: " + folders.error().message);
  if (progress) {
    progress({{"folder_ids", *folders}, {"phase", "bulk_retry_enqueue"}, {"tag_error_retried", report.tag_error_retried},
              {"timeout_retried", report.timeout_retried}, {"total_retried", report.total_retried}});
  }
  CORVANE_LOG_INFO(kTarget, "[local-core] bulk retry-all: enqueued {} read_tags job(s), draining at {} worker(s)",
                   report.total_retried, kBulkRetryWorkers);
  auto drained = drain_read_tags_for_bulk_retry(library, *folders);
  if (!drained) return std::move(drained).error();
  report.drain_processed = drained->first;
  report.drain_errors = drained->second;
  if (progress) {
    progress({{"errors", report.drain_errors}, {"folder_ids", *folders}, {"phase", "bulk_retry_drain"},
              {"processed", report.drain_processed}, {"total_albums", total_albums(library).value_or(0)}});
  }
  (void)local::scanner::tags::sweep_materialize_ready_folders(library, *folders, "bulk-retry-all");
  report.albums_after = total_albums(library).value_or(0);
  catalog_changed_signal::signal_catalog_changed(core, "bulk_retry_all");
  return report;
}

std::optional<local::model::ScanRun> recover_folder_scan_run(const local::LocalLibrary& engine, std::int64_t folder_id) {
  auto run = engine.latest_scan_run_for_folder(folder_id);
  if (!run) {
    CORVANE_LOG_WARN(kTarget, "[local-core] folder scan_run DB lookup failed for folder_id={}: {}", folder_id,
                     run.error().message);
    return std::nullopt;
  }
  return *run;
}

bool needs_scan_job_drain(const local::LocalLibrary& engine, const std::vector<std::int64_t>& folder_ids) {
  auto pending = engine.pending_read_tags_file_count_for_folder_ids(folder_ids);
  return pending && *pending > 0;
}

Result<std::pair<std::uint64_t, std::uint64_t>> drain_read_tags_for_bulk_retry(const local::LocalLibrary& engine,
                                                                                const std::vector<std::int64_t>& folder_ids) {
  if (folder_ids.empty()) return std::pair<std::uint64_t, std::uint64_t>{0, 0};
  drain::ParallelScanDrainOptions options;
  options.workers = kBulkRetryWorkers;
  options.adaptive = true;
  auto drained = drain::drain_read_tags_blocking(engine, drain::parallel_drain_folder_ids(folder_ids),
                                                 std::move(options), kQuiescenceLimit, kShutdownLimit);
  if (!drained) return Error(drained.error().message);
  return *drained;
}

OverlapTagReadDrain::OverlapTagReadDrain()
    : folders_(drain::parallel_drain_folder_ids({})), stop_(std::make_shared<std::atomic<bool>>(false)) {}

void OverlapTagReadDrain::register_folder(std::int64_t folder_id) {
  drain::register_parallel_drain_folder(folders_, folder_id);
}

void OverlapTagReadDrain::ensure_started(const local::LocalLibrary& engine, std::int64_t folder_id,
                                         std::int64_t pending_jobs, std::size_t workers,
                                         const scan_supervisor::ScanOrchestrationGuards& guards) {
  if (pending_jobs <= 0 || workers == 0 || started_) return;
  CORVANE_LOG_INFO(kTarget, "[local-core] overlap drain started after folder_id={} pending_read_jobs={} parallel_workers={}",
                   folder_id, pending_jobs, workers);
  stop_ = std::make_shared<std::atomic<bool>>(false);
  drain::ParallelScanDrainOptions options = guarded_options(guards, workers);
  options.stop_requested = stop_;
  handle_.emplace(drain::start_parallel_scan_drain(engine, folders_, std::move(options)));
  started_ = true;
}

bool OverlapTagReadDrain::start_beside_walk(const local::LocalLibrary& engine, std::int64_t folder_id,
                                            std::size_t workers,
                                            const scan_supervisor::ScanOrchestrationGuards& guards) {
  if (workers == 0) return false;
  // A folder walked again (a second hand-off) is read beside its new walk as well.
  const bool reading =
      std::find(read_beside_walk_.begin(), read_beside_walk_.end(), folder_id) != read_beside_walk_.end();
  std::int64_t pending = 0;
  if (!reading) {
    auto counted = engine.pending_read_tags_file_count_for_folder_ids({folder_id});
    if (!counted || *counted <= 0) return false;
    pending = *counted;
  }
  const std::optional<std::int64_t> scan_run = engine.inner()->folder_gate.note_tags_read_beside_walk(folder_id);
  if (!scan_run) return false;
  // The skips the drain records belong to the walk's run, as they do after the walk.
  local::scan_skips::set_active_scan_run(engine.scan_session(), folder_id, *scan_run);
  if (reading) return true;
  read_beside_walk_.push_back(folder_id);
  register_folder(folder_id);
  CORVANE_LOG_INFO(kTarget, "[local-core] overlap drain reads folder_id={} beside its walk pending_read_jobs={}",
                   folder_id, pending);
  ensure_started(engine, folder_id, pending, workers, guards);
  return true;
}

void OverlapTagReadDrain::withdraw_folder(local::scanner::ScanSession& session, std::int64_t folder_id) {
  const auto beside = std::find(read_beside_walk_.begin(), read_beside_walk_.end(), folder_id);
  if (beside == read_beside_walk_.end()) return;
  read_beside_walk_.erase(beside);
  {
    auto ids = folders_->lock();
    if (!ids.was_poisoned()) std::erase(*ids, folder_id);
  }
  local::scan_skips::clear_active_scan_run(session, folder_id);
}

void OverlapTagReadDrain::stop_and_join(std::chrono::nanoseconds limit) {
  if (!handle_) return;
  stop_->store(true);
  handle_->request_stop();
  if (auto stopped = handle_->shutdown_and_join(limit); !stopped) {
    CORVANE_LOG_ERROR(kTarget, "[local-core] overlap drain bounded shutdown failed: {}", stopped.error().message);
  }
  handle_.reset();
}

}  // namespace corvane::local_core_adapter
