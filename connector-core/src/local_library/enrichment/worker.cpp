#include "local_library/enrichment/worker.hpp"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/thread_name.hpp"
#include "corvane-local/interactive.hpp"
#include "corvane-local/io.hpp"
#include "corvane-local/scanner/session.hpp"
#include "local_library/bounded_writer.hpp"
#include "local_library/enrichment/enrichment.hpp"
#include "local_library/enrichment/pacing.hpp"
#include "local_library/enrichment/progress.hpp"
#include "local_library/interactive.hpp"
#include "local_library/library_listener.hpp"
#include "local_library/local_core_handle.hpp"
#include "local_library/quiet_open.hpp"
#include "local_library/read_governance.hpp"
#include "local_library/scan_session.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"

namespace corvane::local_library::enrichment {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTick = std::chrono::milliseconds(750);
constexpr auto kYieldLogEvery = std::chrono::seconds(15);
constexpr auto kWriteHoldPressure = std::chrono::seconds(2);

std::atomic<bool> WORKER_RUNNING{false};
std::atomic<bool> STOP_FOR_TESTS{false};

bool write_pressure_now() {
  if (bounded_writer::writer_queue_depth() != 0) return true;
  const auto holder = local::io::write_mutex_holder_snapshot(local_core_adapter::program_scan_session());
  return holder && holder->second > kWriteHoldPressure;
}

bool reads_saturated_now() {
  const auto [running, queued] = read_governance::catalog_read_admission_snapshot(local_core_adapter::local_core_handle());
  return queued >= 1 || running >= read_governance::kMaxRunningReads;
}

// What one run of the worker keeps between its rounds; only the worker's own thread touches it.
struct WorkerRun {
  std::optional<Clock::time_point> yield_last_logged;
};

void write_yield_log(WorkerRun& run, bool scan_active, bool write_pressure) {
  const auto now = Clock::now();
  if (run.yield_last_logged && now - *run.yield_last_logged < kYieldLogEvery) return;
  run.yield_last_logged = now;
  CORVANE_LOG_INFO(kTarget, "[enrichment] yielding — scan active={} write_pressure={}", scan_active, write_pressure);
  const std::uint32_t yields = CONSECUTIVE_WRITE_PRESSURE_YIELDS.load();
  diagnostic_log::log("info", "library", "enrichment yielding — scan or write pressure",
                      {{"walk_phase", local::scanner::walk_phase(local_core_adapter::program_scan_session())},
                       {"cross_process_scan_lock", scan_session::cross_process_scan_active()},
                       {"write_pressure", write_pressure},
                       {"writer_queue_depth", bounded_writer::writer_queue_depth()},
                       {"post_scan_write_yields", yields},
                       {"bounded_resume", !scan_active && yields >= kBoundedResumeAfter}});
}

void run_one_round(WorkerRun& run) {
  if (bounded_writer::reset_priority_latched()) {
    park_aware_sleep(std::chrono::milliseconds(100));
    return;
  }
  if (should_yield_enrichment()) {
    write_yield_log(run, scan_session::library_scan_session_active(local_core_adapter::local_core_handle()),
                    write_pressure_now());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return;
  }
  if (local::interactive::background_work_should_yield()) {
    park_aware_sleep(std::chrono::milliseconds(400));
    return;
  }
  if (const std::uint32_t streak = MIRROR_FAILURE_STREAK.load(); streak != 0) park_aware_sleep(mirror_backoff(streak));
  auto claimed = bounded_writer::reset_priority_latched()
                     ? Result<std::optional<EnrichmentJob>>(Error(std::string(bounded_writer::kParkedForReset)))
                     : claim_next_enrichment_job();
  if (!claimed) {
    const std::uint32_t failures = CONSECUTIVE_CLAIM_FAILURES.fetch_add(1) + 1;
    const auto backoff = claim_backoff(failures);
    CORVANE_LOG_WARN(kTarget, "[enrichment] claim failed streak={} backoff_ms={}: {}", failures, backoff.count(),
                     claimed.error().message);
    park_aware_sleep(backoff);
    return;
  }
  if (!*claimed) return;
  CONSECUTIVE_CLAIM_FAILURES.store(0);
  if (auto processed = process_enrichment_job(**claimed); !processed) {
    CORVANE_LOG_WARN(kTarget, "[enrichment] job processing error: {}", processed.error().message);
  }
  emit_enrichment_progress("job_complete");
  if (interactive::CATALOG_READS_IN_FLIGHT.load() != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  } else if (local::interactive::interactive_mode_active()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

void run_enrichment_worker() {
  const OwnershipFacts facts = current_ownership_facts();
  if (facts.session_dead || !ownership_says_run(facts)) {
    CORVANE_LOG_WARN(kTarget, "[enrichment] worker exit — not the owning process");
    WORKER_RUNNING.store(false);
    return;
  }
  CORVANE_LOG_INFO(kTarget, "[enrichment] background worker started pid={}", facts.self_pid);
  log_enrichment_failure_tail_diagnosis();
  WorkerRun run;
  auto next_tick = Clock::now();
  while (!STOP_FOR_TESTS.load()) {
    // Missed ticks come at once, so rounds run back to back while work keeps them busy.
    std::this_thread::sleep_until(next_tick);
    next_tick += kTick;
    try {
      run_one_round(run);
    } catch (const std::exception& error) {
      CORVANE_LOG_ERROR(kTarget, "[enrichment] round failed: {}", error.what());
    }
  }
  STOP_FOR_TESTS.store(false);
  WORKER_RUNNING.store(false);
}

}  // namespace

std::atomic<std::uint32_t> CONSECUTIVE_CLAIM_FAILURES{0};
std::atomic<std::uint32_t> CONSECUTIVE_WRITE_PRESSURE_YIELDS{0};

bool ownership_says_run(const OwnershipFacts& facts) {
  if (facts.session_dead) return false;
  const bool lock_is_self = facts.lock_pid && *facts.lock_pid == facts.self_pid;
  return facts.refresh_owner_active ? lock_is_self : !lock_is_self;
}

std::string owner_name(const OwnershipFacts& facts) {
  if (facts.handoff_in_progress) return "service";
  if (facts.lock_pid && facts.lock_pid_is_live_service) return "service";
  return "gui";
}

OwnershipFacts current_ownership_facts() {
  const auto listener = local_core_adapter::local_core_handle().library_listener.current();
  OwnershipFacts facts;
  facts.session_dead = listener->enrichment_session_dead();
  facts.handoff_in_progress = listener->refresh_handoff_in_progress();
  facts.refresh_owner_active = facts.handoff_in_progress || listener->refresh_owner_active();
  facts.lock_pid = listener->read_service_lockfile_pid();
  facts.self_pid = static_cast<std::uint32_t>(::getpid());
  facts.lock_pid_is_live_service = facts.lock_pid && listener->is_live_service(*facts.lock_pid);
  return facts;
}

bool should_yield_enrichment(const YieldFacts& facts) {
  if (facts.reset_priority) return true;
  if (facts.scan_session_active) {
    CONSECUTIVE_WRITE_PRESSURE_YIELDS.store(0);
    return true;
  }
  if (facts.reads_saturated) return true;
  if (facts.write_pressure) return CONSECUTIVE_WRITE_PRESSURE_YIELDS.fetch_add(1) + 1 <= kBoundedResumeAfter;
  CONSECUTIVE_WRITE_PRESSURE_YIELDS.store(0);
  return false;
}

bool should_yield_enrichment() {
  YieldFacts facts;
  facts.reset_priority = bounded_writer::reset_priority_latched();
  if (!facts.reset_priority) {
    facts.scan_session_active = scan_session::library_scan_session_active(local_core_adapter::local_core_handle());
  }
  if (!facts.reset_priority && !facts.scan_session_active) {
    facts.reads_saturated = reads_saturated_now();
    facts.write_pressure = !facts.reads_saturated && write_pressure_now();
  }
  return should_yield_enrichment(facts);
}

void spawn_enrichment_worker_if_owner() {
  if (quiet_open::QUIET_OPEN_STATE.load() != quiet_open::kSettledAfterWork) {
    CORVANE_LOG_INFO(kTarget, "[enrichment] worker skipped — quiet-open contract (post-scan/refresh only)");
    return;
  }
  const OwnershipFacts facts = current_ownership_facts();
  if (facts.session_dead || !ownership_says_run(facts)) {
    const std::string owner = owner_name(facts);
    CORVANE_LOG_INFO(kTarget, "[enrichment] worker skipped — owned by {} process", owner);
    diagnostic_log::log("info", "library", "enrichment_worker_skipped", {{"owner", owner}, {"pid", facts.self_pid}});
    return;
  }
  // One worker per process: every completed scan asks again. The engine handle's
  // StopWorkerAtEnd stops it when nothing did before.
  if (WORKER_RUNNING.exchange(true)) return;
  std::thread([] {
    thread_name::set_current("enrichment");
    run_enrichment_worker();
  }).detach();
}

bool enrichment_worker_running() { return WORKER_RUNNING.load(); }

bool stop_enrichment_worker(std::chrono::milliseconds limit) {
  if (!WORKER_RUNNING.load()) return true;
  STOP_FOR_TESTS.store(true);
  const auto deadline = Clock::now() + limit;
  while (WORKER_RUNNING.load() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !WORKER_RUNNING.load();
}

StopWorkerAtEnd::~StopWorkerAtEnd() { (void)stop_enrichment_worker(std::chrono::seconds(2)); }

void stop_enrichment_worker_for_tests() {
  while (!stop_enrichment_worker(std::chrono::seconds(1))) {
  }
}

}  // namespace corvane::local_library::enrichment
