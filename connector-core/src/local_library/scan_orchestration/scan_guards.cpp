#include "local_library/scan_orchestration/scan_guards.hpp"

#include <variant>

#include "corvane-local/scan_skips/scan_skips.hpp"
#include "corvane-local/scanner/session.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "local_library/scan_orchestration/scan_storage_stall.hpp"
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
  std::atomic<bool> reclaim{false};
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
};

namespace {

void note_force_fail_miss(local_library::scan_storage_stall::SessionStalls& stalls, std::string_view line) {
  const std::uint64_t misses = stalls.force_fail_misses.fetch_add(1) + 1;
  if (misses >= 3) stalls.stuck_restart.store(true);
  CORVANE_LOG_ERROR(kTarget, "{} miss={}/3", line, misses);
}

void force_finalize(ScanOrchestrationGuards::Shared& shared, std::string_view reason) {
  shared.fence.advance();
  shared.reclaim.store(true);
  shared.force_finalize->store(true);
  local::scanner::request_scan_cancel(shared.engine.scan_session());
  const std::vector<std::int64_t> ids = shared.folders();
  if (ids.empty()) return;
  auto failed = local::scan_skips::fail_running_scan_jobs_with_deadline(shared.engine, ids, reason, 60s);
  if (!failed) {
    CORVANE_LOG_ERROR(kTarget, "[local-core] scan supervisor force-finalize mass-fail failed: {}", failed.error().message);
  } else if (*failed > 0) {
    CORVANE_LOG_WARN(kTarget, "[local-core] scan supervisor force-finalized {} stuck job(s)", *failed);
  } else {
    note_force_fail_miss(shared.stalls, "[local-core] scan supervisor force-finalize reclaimed 0 jobs under writer pressure");
  }
}

void run_backstop(const std::shared_ptr<ScanOrchestrationGuards::Shared>& shared, std::chrono::milliseconds limit) {
  if (shared->wait_for_stop(limit)) return;
  CORVANE_LOG_ERROR(kTarget, "[local-core] scan backstop deadline reached ({}h) — force-finalizing",
                    std::chrono::duration_cast<std::chrono::hours>(limit).count());
  force_finalize(*shared, "scan backstop deadline");
}

void run_supervisor(const std::shared_ptr<ScanOrchestrationGuards::Shared>& shared, ScanGuardTimings timings) {
  while (!shared->wait_for_stop(timings.supervisor_period)) {
    const std::vector<std::int64_t> ids = shared->folders();
    if (ids.empty()) continue;
    std::chrono::steady_clock::time_point progress_at;
    {
      std::lock_guard lock(shared->mutex);
      progress_at = shared->progress_at;
    }
    const auto idle = std::chrono::steady_clock::now() - progress_at;
    if (idle < timings.idle_limit) continue;
    const auto idle_secs = std::chrono::duration_cast<std::chrono::seconds>(idle).count();
    CORVANE_LOG_WARN(kTarget, "[local-core] scan supervisor: no progress for {}s — reclaiming stuck jobs", idle_secs);
    shared->fence.advance();
    shared->reclaim.store(true);
    auto outcome = local::scan_skips::try_fail_running_scan_jobs_for_folder_ids(shared->engine, ids,
                                                                               "scan supervisor: idle 180s", 5s);
    if (!outcome) {
      CORVANE_LOG_WARN(kTarget, "[local-core] scan supervisor reclaim failed: {}", outcome.error().message);
      continue;
    }
    if (const auto* failed = std::get_if<std::uint64_t>(&*outcome)) {
      if (*failed > 0) CORVANE_LOG_WARN(kTarget, "[local-core] scan supervisor reclaimed {} stuck job(s)", *failed);
      std::lock_guard lock(shared->mutex);
      shared->progress_at = std::chrono::steady_clock::now();
      continue;
    }
    CORVANE_LOG_ERROR(kTarget, "[local-core] scan supervisor: write mutex busy — escalating force-finalize (streak=0)");
    force_finalize(*shared, "scan supervisor force-finalize");
  }
}

}  // namespace

ScanOrchestrationGuards::ScanOrchestrationGuards(std::shared_ptr<Shared> shared)
    : shared_(std::move(shared)), force_finalize_(shared_->force_finalize), fence_(shared_->fence) {}

std::unique_ptr<ScanOrchestrationGuards> ScanOrchestrationGuards::start(
    local::LocalLibrary engine, local_library::scan_storage_stall::SessionStalls& stalls) {
  auto shared = std::make_shared<Shared>(std::move(engine), stalls);
  shared->progress_at = std::chrono::steady_clock::now();
  std::unique_ptr<ScanOrchestrationGuards> guards(new ScanOrchestrationGuards(shared));
  const ScanGuardTimings timings{};
  guards->supervisor_ = std::thread([shared, timings] { run_supervisor(shared, timings); });
  guards->backstop_ = std::thread([shared, timings] { run_backstop(shared, timings.backstop); });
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

void ScanOrchestrationGuards::touch() {
  std::lock_guard lock(shared_->mutex);
  shared_->progress_at = std::chrono::steady_clock::now();
}

std::function<void()> ScanOrchestrationGuards::touch_callback() const {
  return [shared = shared_] {
    std::lock_guard lock(shared->mutex);
    shared->progress_at = std::chrono::steady_clock::now();
  };
}

void ScanOrchestrationGuards::register_folder(std::int64_t folder_id) {
  std::lock_guard lock(shared_->mutex);
  shared_->folder_ids.push_back(folder_id);
}

}  // namespace corvane::scan_supervisor
