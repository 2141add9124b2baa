// Stopping a drain within its limit, and the quiescence tests and barrier after a scan.
#include <algorithm>

#include "common/tracing.hpp"
#include "corvane-local/db/sql_util.hpp"
#include "corvane-local/jobs/parallel_drain.hpp"
#include "corvane-local/scan_skips/scan_skips.hpp"

namespace corvane::local::jobs::parallel_drain {
namespace {

using Clock = std::chrono::steady_clock;
using tracing::Level;

constexpr std::string_view kDrainShutdownDrainTarget = "corvane_local::parallel_drain";
constexpr auto kShutdownCap = std::chrono::seconds(30);
constexpr auto kForceFailWait = std::chrono::seconds(60);
constexpr auto kRunningBudget = std::chrono::seconds(210);

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Whether any file of the folders still waits for its tags or is being read: the drain's
// completion tests only need that, which the first such job answers, where counting them would
// read every waiting job at each poll.
Result<bool> read_tags_still_open(const LocalLibrary& library, const std::vector<std::int64_t>& folder_ids) {
  auto reader = library.read_connection();
  auto statement = reader->prepare("SELECT EXISTS(SELECT 1 FROM scan_jobs WHERE folder_id IN (" +
                                   sql::placeholders(folder_ids.size()) +
                                   ") AND job_type = 'read_tags' AND (status = 'pending' OR status = 'running') "
                                   "AND file_id IS NOT NULL)");
  if (!statement) return std::move(statement).error();
  if (auto s = sql::bind_ids(*statement, 0, folder_ids); !s) return std::move(s).error();
  auto row = statement->step();
  if (!row) return std::move(row).error();
  return statement->get_int64(0) != 0;
}

}  // namespace

bool join_handle_bounded(DrainThread thread, Clock::time_point deadline) {
  if (!thread.joinable()) return true;
  bool ended = false;
  if (Clock::now() < deadline) {
    std::unique_lock lock(thread.ended_->mutex);
    ended = thread.ended_->said.wait_until(lock, deadline, [&] { return thread.ended_->ended; });
  }
  if (!ended) {
    thread.thread_.detach();
    return false;
  }
  // The thread has run its last statement: the join returns at once.
  thread.thread_.join();
  return true;
}

void ParallelScanDrainHandle::fail_all_pending_writer_acks(std::string_view message) const {
  for (auto& list : shared_->pending_acks) {
    std::deque<std::shared_ptr<AckSlot>> slots;
    {
      auto acks = list->lock();
      if (acks.was_poisoned()) continue;
      slots.swap(*acks);
    }
    for (auto& slot : slots) slot->answer(drain_error(message));
  }
}

void ParallelScanDrainHandle::harden_shutdown_on_join_timeout() const {
  shared_->refuse_commits->store(true);
  shared_->generation.advance();
  const auto folders = snapshot_parallel_drain_folder_ids(shared_->folders);
  auto failed = scan_skips::fail_running_scan_jobs_with_deadline(
      shared_->library, folders, "parallel scan shutdown join timeout", kForceFailWait);
  if (!failed) {
    tracing::emit(Level::Warn, kDrainShutdownDrainTarget, "shutdown join timeout mass-fail failed",
                  {{"error", failed.error().message}});
  }
}

Status ParallelScanDrainHandle::shutdown_and_join(std::chrono::nanoseconds limit) {
  if (!shared_) return {};
  const auto deadline = Clock::now() + std::min<std::chrono::nanoseconds>(limit, kShutdownCap);
  shared_->stop_requested->store(true);
  shared_->note_progress();
  const auto io_quiet = [&] {
    return shared_->inflight.load() == 0 && shared_->writer_pending.load() == 0;
  };
  while (Clock::now() < deadline && !io_quiet()) sleep_ms(10);
  if (!io_quiet()) {
    tracing::emit(Level::Warn, kDrainShutdownDrainTarget,
                  "parallel scan shutdown: io quiescence wait timed out — aborting writer and "
                  "failing pending acks",
                  {{"writer_pending", shared_->writer_pending.load()},
                   {"inflight", shared_->inflight.load()}});
    shared_->refuse_commits->store(true);
    shared_->generation.advance();
    fail_all_pending_writer_acks("parallel scan shutdown: io quiescence timeout");
  }
  writer_tx_.reset();

  Status result;
  if (writer_thread_) {
    DrainThread writer = std::move(*writer_thread_);
    writer_thread_.reset();
    if (!join_handle_bounded(std::move(writer), deadline)) {
      tracing::emit(Level::Warn, kDrainShutdownDrainTarget, "parallel scan writer join timed out — detaching");
      fail_all_pending_writer_acks("parallel scan writer shutdown timeout");
      harden_shutdown_on_join_timeout();
      result = drain_error("parallel scan writer join timeout");
    }
  }
  // The monitor starts no replacement once the drain stops; after it has ended the list of
  // worker threads no longer changes.
  if (monitor_thread_) {
    DrainThread monitor = std::move(*monitor_thread_);
    monitor_thread_.reset();
    (void)join_handle_bounded(std::move(monitor), std::max(deadline, Clock::now() + std::chrono::milliseconds(500)));
  }
  std::vector<DrainThread> workers;
  {
    auto held = shared_->workers.lock();
    workers.swap(held->threads);
  }
  // Once one thread has missed the deadline the workers left are given up without a wait.
  std::vector<DrainThread> given_up;
  for (auto& worker : workers) {
    if (!result) {
      given_up.push_back(std::move(worker));
      continue;
    }
    if (!join_handle_bounded(std::move(worker), deadline)) {
      tracing::emit(Level::Warn, kDrainShutdownDrainTarget, "parallel scan worker join timed out — detaching");
      fail_all_pending_writer_acks("parallel scan worker shutdown timeout");
      harden_shutdown_on_join_timeout();
      result = drain_error("parallel scan worker join timeout");
    }
  }
  // The controller watches the stop flag; it is joined like the others and never outlives a
  // successful shutdown.
  if (controller_thread_) {
    DrainThread controller = std::move(*controller_thread_);
    controller_thread_.reset();
    (void)join_handle_bounded(std::move(controller), std::max(deadline, Clock::now() + std::chrono::milliseconds(200)));
  }
  for (auto& worker : given_up) (void)join_handle_bounded(std::move(worker), Clock::time_point::min());
  shared_.reset();
  return result;
}

Result<bool> tag_read_drain_complete(const LocalLibrary& library,
                                     const std::vector<std::int64_t>& folder_ids) {
  if (folder_ids.empty()) return true;
  auto open = read_tags_still_open(library, folder_ids);
  if (!open) return std::move(open).error();
  return !*open;
}

Result<bool> drain_sql_quiescent(const LocalLibrary& library,
                                 const std::vector<std::int64_t>& folder_ids) {
  if (folder_ids.empty()) return true;
  auto open = read_tags_still_open(library, folder_ids);
  if (!open) return std::move(open).error();
  if (!*open) return true;
  for (int sweep = 0; sweep < 2; ++sweep) {
    (void)scan_skips::fail_stale_running_scan_jobs_for_folder_ids(
        library, folder_ids, kRunningBudget, "scan job exceeded running watchdog budget");
    open = read_tags_still_open(library, folder_ids);
    if (!open) return std::move(open).error();
    if (sweep == 0 && *open) return false;
  }
  return !*open;
}

Status wait_io_and_sql_quiescent(const LocalLibrary& library,
                                 const std::vector<std::int64_t>& folder_ids,
                                 const ParallelScanDrainHandle* handle,
                                 std::chrono::nanoseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (true) {
    const std::uint64_t seen = handle != nullptr ? handle->progress_seen() : 0;
    auto sql_quiet = drain_sql_quiescent(library, folder_ids);
    if (!sql_quiet) return std::move(sql_quiet).error();
    const bool io_quiet =
        handle == nullptr || (handle->inflight() == 0 && handle->writer_pending() == 0);
    if (io_quiet && *sql_quiet) return {};
    if (Clock::now() >= deadline) return drain_error("scan drain quiescence timeout");
    // A drain whose last job in flight has just settled is looked at again at once.
    if (handle != nullptr) {
      handle->wait_for_quiet_progress(seen, std::chrono::milliseconds(50));
    } else {
      sleep_ms(50);
    }
  }
}

Status try_reach_quiescence(const LocalLibrary& library, const std::vector<std::int64_t>& folder_ids,
                            std::optional<ParallelScanDrainHandle> handle,
                            std::chrono::nanoseconds limit) {
  if (handle) handle->request_stop();
  if (auto waited = wait_io_and_sql_quiescent(library, folder_ids, handle ? &*handle : nullptr, limit);
      !waited) {
    return waited;
  }
  if (handle) {
    if (auto stopped = handle->shutdown_and_join(limit); !stopped) return stopped;
  }
  auto quiet = drain_sql_quiescent(library, folder_ids);
  if (!quiet) return std::move(quiet).error();
  if (!*quiet) return drain_error("scan drain SQL not quiescent after shutdown");
  return {};
}

bool ensure_scan_drain_quiescent_fail_closed(const LocalLibrary& library,
                                             const std::vector<std::int64_t>& folder_ids,
                                             std::optional<ParallelScanDrainHandle> handle,
                                             const ScanGenerationFence& generation,
                                             std::chrono::nanoseconds limit) {
  const auto retry_limit = std::chrono::seconds(30);
  auto first = try_reach_quiescence(library, folder_ids, std::move(handle), limit);
  if (first) {
    tracing::emit(Level::Info, kDrainShutdownDrainTarget,
                  "drain quiescence barrier satisfied — post-scan repair (incl. v114 gate) on "
                  "stable DB");
    return false;
  }
  tracing::emit(Level::Error, kDrainShutdownDrainTarget,
                "drain quiescence barrier FAILED — bumping generation fence and reclaiming "
                "running jobs",
                {{"first_error", first.error().message}});
  generation.advance();
  if (auto failed = scan_skips::fail_running_scan_jobs_with_deadline(
          library, folder_ids, "scan quiescence barrier retry", kForceFailWait);
      !failed) {
    tracing::emit(Level::Warn, kDrainShutdownDrainTarget, "quiescence retry mass-fail failed",
                  {{"error", failed.error().message}});
  }
  auto second = try_reach_quiescence(library, folder_ids, std::nullopt, retry_limit);
  if (second) {
    tracing::emit(Level::Info, kDrainShutdownDrainTarget,
                  "drain quiescence recovered on retry — post-scan repair (incl. v114 gate) on "
                  "stable DB");
    return false;
  }
  tracing::emit(Level::Error, kDrainShutdownDrainTarget,
                "drain quiescence STILL not achieved — safe path: force-fail outstanding, skip "
                "v114 gate",
                {{"retry_error", second.error().message}});
  generation.advance();
  if (auto failed = scan_skips::fail_running_scan_jobs_with_deadline(
          library, folder_ids, "scan quiescence safe-path force-fail", kForceFailWait);
      !failed) {
    tracing::emit(Level::Warn, kDrainShutdownDrainTarget, "safe-path force-fail failed",
                  {{"error", failed.error().message}});
  }
  if (wait_io_and_sql_quiescent(library, folder_ids, nullptr, retry_limit)) return false;
  if (auto marked = scan_skips::record_post_scan_gated_unstable(library, folder_ids); !marked) {
    tracing::emit(Level::Warn, kDrainShutdownDrainTarget, "failed to record post_scan_gated_unstable marker",
                  {{"error", marked.error().message}});
  }
  return true;
}

Result<std::pair<std::uint64_t, std::uint64_t>> drain_read_tags_blocking(
    const LocalLibrary& library, const FolderRegistry& folders, ParallelScanDrainOptions options,
    std::chrono::nanoseconds quiescence_limit, std::chrono::nanoseconds shutdown_limit) {
  const auto folder_ids = snapshot_parallel_drain_folder_ids(folders);
  ParallelScanDrainHandle handle = start_parallel_scan_drain(library, folders, std::move(options));
  if (auto quiet = wait_io_and_sql_quiescent(library, folder_ids, &handle, quiescence_limit);
      !quiet) {
    return std::move(quiet).error();
  }
  const std::uint64_t processed = handle.processed();
  const std::uint64_t errors = handle.errors();
  if (auto stopped = handle.shutdown_and_join(shutdown_limit); !stopped) {
    return std::move(stopped).error();
  }
  return std::make_pair(processed, errors);
}

}  // namespace corvane::local::jobs::parallel_drain
