#include "local_library/scan_orchestration/scan_guards.hpp"

#include <algorithm>
#include <limits>
#include <variant>

#include "corvane-local/io.hpp"
#include "corvane-local/scan_skips/scan_skips.hpp"
#include "corvane-local/scanner/session.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "local_library/scan_orchestration/scan_storage_stall.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"

namespace corvane::scan_supervisor {

using local_core_adapter::kTarget;
using namespace std::chrono_literals;

struct ScanOrchestrationGuards::Shared {
  Shared(local::LocalLibrary library, local_library::scan_storage_stall::SessionStalls& session_stalls)
      : engine(std::move(library)), stalls(session_stalls) {}
  local::LocalLibrary engine;
  local_library::scan_storage_stall::SessionStalls& stalls;
  std::mutex mutex;
  std::condition_variable stop_changed;
  bool stop = false;                                  // guarded by mutex
  std::vector<std::int64_t> folder_ids;               // guarded by mutex
  std::chrono::steady_clock::time_point progress_at;  // guarded by mutex
  std::shared_ptr<std::atomic<bool>> force_finalize = std::make_shared<std::atomic<bool>>(false);
  // The drains' writers give their batches back while it is set (their refuse-commits flag).
  std::shared_ptr<std::atomic<bool>> writer_abandon = std::make_shared<std::atomic<bool>>(false);
  local::jobs::ScanGenerationFence fence;

  // Sleeps up to `limit`; true when asked to stop.
  bool wait_for_stop(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return stop_changed.wait_for(lock, limit, [this] { return stop; });
  }
  std::vector<std::int64_t> folders() {
    std::lock_guard lock(mutex);
    return folder_ids;
  }
  void stamp_progress() {
    std::lock_guard lock(mutex);
    progress_at = std::chrono::steady_clock::now();
  }
  // Jobs claimed before this belong to an older generation: the drains drop them.
  void bump_fence_and_abandon_writes() {
    fence.advance();
    writer_abandon->store(true);
  }
  void force_finalize_scan() {
    force_finalize->store(true);
    local::scanner::request_scan_cancel(engine.scan_session());
  }
  // A forced finish that failed no job: the write mutex stayed busy. The new count of them.
  std::uint64_t note_force_fail_miss() {
    const std::uint64_t misses = stalls.force_fail_misses.fetch_add(1) + 1;
    if (misses >= 3) stalls.stuck_restart.store(true);
    return misses;
  }
};

namespace {

constexpr auto kForceFailWait = 60s;
constexpr auto kReclaimWait = 5s;
// A bounded writer holding the write mutex for no longer than this is still working.
constexpr auto kWriterDeferCap = 30s;

void run_backstop(const std::shared_ptr<ScanOrchestrationGuards::Shared>& shared, std::chrono::milliseconds limit) {
  if (shared->wait_for_stop(limit)) return;
  CORVANE_LOG_ERROR(kTarget, "[local-core] scan backstop deadline reached ({}h) — force-finalizing",
                    std::chrono::duration_cast<std::chrono::hours>(limit).count());
  shared->force_finalize_scan();
  shared->bump_fence_and_abandon_writes();
  const std::vector<std::int64_t> ids = shared->folders();
  if (ids.empty()) return;
  auto failed = local::scan_skips::fail_running_scan_jobs_with_deadline(shared->engine, ids, "scan backstop deadline",
                                                                      kForceFailWait);
  if (!failed) {
    CORVANE_LOG_WARN(kTarget, "[local-core] backstop fail_running failed: {}", failed.error().message);
  } else if (*failed > 0) {
    CORVANE_LOG_WARN(kTarget, "[local-core] backstop force-failed {} running job(s)", *failed);
  }
}

// The engine reports a writer stuck on the write path: the scan is finished at once.
void escalate(ScanOrchestrationGuards::Shared& shared, const std::vector<std::int64_t>& ids,
              const local::io::Escalation& trigger) {
  CORVANE_LOG_WARN(kTarget, "[scan] supervisor_escalation trigger={} held_ms={}", trigger.reason, trigger.ms);
  shared.bump_fence_and_abandon_writes();
  shared.force_finalize_scan();
  auto failed = local::scan_skips::fail_running_scan_jobs_with_deadline(shared.engine, ids,
                                                                      "scan supervisor escalation", kForceFailWait);
  if (!failed) {
    CORVANE_LOG_ERROR(kTarget, "[local-core] scan supervisor escalation mass-fail failed: {}", failed.error().message);
  } else if (*failed > 0) {
    CORVANE_LOG_WARN(kTarget, "[local-core] scan supervisor escalation force-finalized {} stuck job(s)", *failed);
  } else {
    CORVANE_LOG_ERROR(kTarget, "[local-core] scan supervisor escalation force-fail missed (write mutex busy) miss={}/3",
                      shared.note_force_fail_miss());
  }
}

void force_finalize_idle_scan(ScanOrchestrationGuards::Shared& shared, const std::vector<std::int64_t>& ids,
                              std::uint32_t defer_streak) {
  CORVANE_LOG_ERROR(kTarget, "[local-core] scan supervisor: write mutex busy — escalating force-finalize (streak={})",
                    defer_streak);
  shared.force_finalize_scan();
  auto failed = local::scan_skips::fail_running_scan_jobs_with_deadline(shared.engine, ids,
                                                                      "scan supervisor force-finalize", kForceFailWait);
  if (!failed) {
    CORVANE_LOG_ERROR(kTarget, "[local-core] scan supervisor force-finalize mass-fail failed: {}",
                      failed.error().message);
  } else if (*failed > 0) {
    CORVANE_LOG_WARN(kTarget, "[local-core] scan supervisor force-finalized {} stuck job(s)", *failed);
  } else {
    const std::uint64_t misses = shared.note_force_fail_miss();
    CORVANE_LOG_ERROR(kTarget,
                      "[local-core] scan supervisor force-finalize reclaimed 0 jobs under writer pressure miss={}/3",
                      misses);
    diagnostic_log::log("error", "library", "scan_supervisor_force_fail_zero",
                        {{"miss_count", misses}, {"writer_defer_streak", defer_streak}});
  }
}

void run_supervisor(const std::shared_ptr<ScanOrchestrationGuards::Shared>& shared, ScanGuardTimings timings) {
  local::scanner::ScanSession& session = shared->engine.scan_session();
  std::uint32_t defer_streak = 0;
  while (!shared->wait_for_stop(timings.supervisor_period)) {
    const std::vector<std::int64_t> ids = shared->folders();
    if (ids.empty()) continue;
    if (auto trigger = local::io::supervisor_escalation_trigger(session)) {
      escalate(*shared, ids, *trigger);
      continue;
    }
    std::chrono::steady_clock::time_point progress_at;
    {
      std::lock_guard lock(shared->mutex);
      progress_at = shared->progress_at;
    }
    const auto idle = std::chrono::steady_clock::now() - progress_at;
    if (idle < timings.idle_limit) {
      defer_streak = 0;
      continue;
    }
    if (local::io::should_defer_supervisor_for_parallel_writer(session, kWriterDeferCap)) {
      if (defer_streak < std::numeric_limits<std::uint32_t>::max()) ++defer_streak;
      if (defer_streak < kWriterDeferTurns) {
        CORVANE_LOG_INFO(kTarget,
                         "[local-core] scan supervisor: deferring reclaim — bounded writer active (held ≤ {}s cap, "
                         "streak={}/{})",
                         kWriterDeferCap.count(), defer_streak, kWriterDeferTurns);
        continue;
      }
      CORVANE_LOG_ERROR(kTarget, "[local-core] scan supervisor: writer defer streak hit {} — escalating force-finalize",
                        kWriterDeferTurns);
    } else {
      defer_streak = 0;
    }
    CORVANE_LOG_WARN(kTarget, "[local-core] scan supervisor: no progress for {}s — reclaiming stuck jobs",
                     std::chrono::duration_cast<std::chrono::seconds>(idle).count());
    shared->bump_fence_and_abandon_writes();
    auto outcome = local::scan_skips::try_fail_running_scan_jobs_for_folder_ids(shared->engine, ids,
                                                                               "scan supervisor: idle 180s", kReclaimWait);
    if (!outcome) {
      CORVANE_LOG_WARN(kTarget, "[local-core] scan supervisor reclaim failed: {}", outcome.error().message);
    } else if (const auto* failed = std::get_if<std::uint64_t>(&*outcome)) {
      if (*failed > 0) CORVANE_LOG_WARN(kTarget, "[local-core] scan supervisor reclaimed {} stuck job(s)", *failed);
      shared->stamp_progress();
    } else if (local::io::should_defer_supervisor_for_parallel_writer(session, kWriterDeferCap) &&
               defer_streak < kWriterDeferTurns) {
      ++defer_streak;
      CORVANE_LOG_WARN(kTarget,
                       "[local-core] scan supervisor: write mutex busy — deferring force-finalize (bounded writer "
                       "under {}s cap, streak={}/{})",
                       kWriterDeferCap.count(), defer_streak, kWriterDeferTurns);
    } else {
      force_finalize_idle_scan(*shared, ids, defer_streak);
    }
    // Once the reclaim is over the jobs claimed before it are dropped by the fence alone: a flag
    // left raised would give back every later batch of the scan, and the retry drains, which
    // have no reclaim of their own to lower it, would read the same files until their limit.
    if (!shared->force_finalize->load()) shared->writer_abandon->store(false);
  }
}

}  // namespace

ScanOrchestrationGuards::ScanOrchestrationGuards(std::shared_ptr<Shared> shared)
    : shared_(std::move(shared)),
      force_finalize_(shared_->force_finalize),
      fence_(shared_->fence),
      writer_abandon_(shared_->writer_abandon) {}

std::unique_ptr<ScanOrchestrationGuards> ScanOrchestrationGuards::start(
    local::LocalLibrary engine, local_library::scan_storage_stall::SessionStalls& stalls, ScanGuardTimings timings) {
  auto shared = std::make_shared<Shared>(std::move(engine), stalls);
  shared->progress_at = std::chrono::steady_clock::now();
  std::unique_ptr<ScanOrchestrationGuards> guards(new ScanOrchestrationGuards(shared));
  guards->backstop_ = std::thread([shared, timings] { run_backstop(shared, timings.backstop); });
  guards->supervisor_ = std::thread([shared, timings] { run_supervisor(shared, timings); });
  return guards;
}

ScanOrchestrationGuards::~ScanOrchestrationGuards() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stop = true;
  }
  shared_->stop_changed.notify_all();
  if (supervisor_.joinable()) supervisor_.join();
  if (backstop_.joinable()) backstop_.join();
}

void ScanOrchestrationGuards::touch() { shared_->stamp_progress(); }

std::function<void()> ScanOrchestrationGuards::touch_callback() const {
  return [shared = shared_] { shared->stamp_progress(); };
}

void ScanOrchestrationGuards::register_folder(std::int64_t folder_id) {
  std::lock_guard lock(shared_->mutex);
  if (std::find(shared_->folder_ids.begin(), shared_->folder_ids.end(), folder_id) == shared_->folder_ids.end()) {
    shared_->folder_ids.push_back(folder_id);
  }
}

}  // namespace corvane::scan_supervisor
