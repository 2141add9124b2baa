#include "local_library/enrichment/worker.hpp"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "corvane-local/interactive.hpp"
#include "corvane-local/io.hpp"
#include "corvane-local/scanner/session.hpp"
#include "local_library/engine_handle/library_listener.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/enrichment/enrichment.hpp"
#include "local_library/enrichment/pacing.hpp"
#include "local_library/enrichment/progress.hpp"
#include "local_library/reads/interactive.hpp"
#include "local_library/reads/read_governance.hpp"
#include "local_library/scan_orchestration/scan_session.hpp"
#include "local_library/upkeep/quiet_open.hpp"
#include "local_library/upkeep/stoppable_sleep.hpp"
#include "local_library/writes/bounded_writer.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"

namespace corvane::local_library::enrichment {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTick = std::chrono::milliseconds(750);
constexpr auto kYieldLogEvery = std::chrono::seconds(15);
constexpr auto kWriteHoldPressure = std::chrono::seconds(2);

bool write_pressure_now(local_core_adapter::LocalCoreHandle& core) {
  if (bounded_writer::writer_queue_depth(core.write_queue) != 0) return true;
  const auto holder = local::io::write_mutex_holder_snapshot(*core.scan_session);
  return holder && holder->second > kWriteHoldPressure;
}

bool reads_saturated_now(local_core_adapter::LocalCoreHandle& core) {
  const auto [running, queued] = read_governance::catalog_read_admission_snapshot(core);
  return queued >= 1 || running >= read_governance::kMaxRunningReads;
}

// What one run of the worker keeps between its rounds; only the worker's own thread touches it.
struct WorkerRun {
  std::optional<Clock::time_point> yield_last_logged;
};

void write_yield_log(local_core_adapter::LocalCoreHandle& core, WorkerRun& run, bool scan_active, bool write_pressure) {
  const auto now = Clock::now();
  if (run.yield_last_logged && now - *run.yield_last_logged < kYieldLogEvery) return;
  run.yield_last_logged = now;
  CORVANE_LOG_INFO(kTarget, "[enrichment] yielding — scan active={} write_pressure={}", scan_active, write_pressure);
  const std::uint32_t yields = core.enrichment_worker.write_pressure_yields.load();
  diagnostic_log::log("info", "library", "enrichment yielding — scan or write pressure",
                      {{"walk_phase", local::scanner::walk_phase(*core.scan_session)},
                       {"cross_process_scan_lock", scan_session::cross_process_scan_active()},
                       {"write_pressure", write_pressure},
                       {"writer_queue_depth", bounded_writer::writer_queue_depth(core.write_queue)},
                       {"post_scan_write_yields", yields},
                       {"bounded_resume", !scan_active && yields >= kBoundedResumeAfter}});
}

void run_one_round(local_core_adapter::LocalCoreHandle& core, WorkerRun& run, const std::stop_token& stop) {
  if (bounded_writer::reset_priority_latched(core)) {
    park_aware_sleep(core, std::chrono::milliseconds(100), stop);
    return;
  }
  if (should_yield_enrichment(core)) {
    write_yield_log(core, run, scan_session::library_scan_session_active(core), write_pressure_now(core));
    (void)sleep_unless_stopped(stop, std::chrono::milliseconds(1500));
    return;
  }
  if (local::interactive::background_work_should_yield(interactive::interactive_mode(core))) {
    park_aware_sleep(core, std::chrono::milliseconds(400), stop);
    return;
  }
  if (const std::uint32_t streak = mirror_failure_streak(); streak != 0) park_aware_sleep(core, mirror_backoff(streak), stop);
  if (stop.stop_requested()) return;
  auto claimed = bounded_writer::reset_priority_latched(core)
                     ? Result<std::optional<EnrichmentJob>>(Error(std::string(bounded_writer::kParkedForReset)))
                     : claim_next_enrichment_job(core);
  if (!claimed) {
    const std::uint32_t failures = core.enrichment_worker.claim_failures.fetch_add(1) + 1;
    const auto backoff = claim_backoff(failures);
    CORVANE_LOG_WARN(kTarget, "[enrichment] claim failed streak={} backoff_ms={}: {}", failures, backoff.count(),
                     claimed.error().message);
    park_aware_sleep(core, backoff, stop);
    return;
  }
  if (!*claimed) return;
  core.enrichment_worker.claim_failures.store(0);
  if (auto processed = process_enrichment_job(core, **claimed, stop); !processed) {
    if (is_stopped(processed.error())) return;
    CORVANE_LOG_WARN(kTarget, "[enrichment] job processing error: {}", processed.error().message);
  }
  emit_enrichment_progress(core, "job_complete");
  if (interactive::catalog_read_in_flight(core)) {
    (void)sleep_unless_stopped(stop, std::chrono::milliseconds(400));
  } else if (local::interactive::interactive_mode_active(interactive::interactive_mode(core))) {
    (void)sleep_unless_stopped(stop, std::chrono::milliseconds(250));
  }
}

void run_enrichment_worker(local_core_adapter::LocalCoreHandle& core, const std::stop_token& stop) {
  // Cleared on every way out, so that a later scan may start the worker again.
  struct ClearRunning {
    std::atomic<bool>& running;
    ~ClearRunning() { running.store(false); }
  } clear{core.enrichment_worker.running};
  const OwnershipFacts facts = current_ownership_facts(core);
  if (facts.session_dead || !ownership_says_run(facts)) {
    CORVANE_LOG_WARN(kTarget, "[enrichment] worker exit — not the owning process");
    return;
  }
  CORVANE_LOG_INFO(kTarget, "[enrichment] background worker started pid={}", facts.self_pid);
  log_enrichment_failure_tail_diagnosis(core);
  WorkerRun run;
  auto next_tick = Clock::now();
  // Missed ticks come at once, so rounds run back to back while work keeps them busy.
  while (sleep_unless_stopped(stop, next_tick - Clock::now())) {
    next_tick += kTick;
    try {
      run_one_round(core, run, stop);
    } catch (const std::exception& error) {
      CORVANE_LOG_ERROR(kTarget, "[enrichment] round failed: {}", error.what());
    }
  }
}

}  // namespace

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

OwnershipFacts current_ownership_facts(local_core_adapter::LocalCoreHandle& core) {
  OwnershipFacts facts;
  facts.self_pid = static_cast<std::uint32_t>(::getpid());
  RefreshOwnership* const refresh = core.library_areas.refresh_ownership();
  if (refresh == nullptr) return facts;
  facts.session_dead = refresh->session_dead();
  facts.handoff_in_progress = refresh->handoff_in_progress();
  facts.refresh_owner_active = facts.handoff_in_progress || refresh->service_refresh_owner_active();
  facts.lock_pid = refresh->service_lock_pid();
  facts.lock_pid_is_live_service = facts.lock_pid && refresh->is_live_service(*facts.lock_pid);
  return facts;
}

bool should_yield_enrichment(const YieldFacts& facts, std::atomic<std::uint32_t>& write_pressure_yields) {
  if (facts.reset_priority) return true;
  if (facts.scan_session_active) {
    write_pressure_yields.store(0);
    return true;
  }
  if (facts.reads_saturated) return true;
  if (facts.write_pressure) return write_pressure_yields.fetch_add(1) + 1 <= kBoundedResumeAfter;
  write_pressure_yields.store(0);
  return false;
}

bool should_yield_enrichment(local_core_adapter::LocalCoreHandle& core) {
  YieldFacts facts;
  facts.reset_priority = bounded_writer::reset_priority_latched(core);
  if (!facts.reset_priority) {
    facts.scan_session_active = scan_session::library_scan_session_active(core);
  }
  if (!facts.reset_priority && !facts.scan_session_active) {
    facts.reads_saturated = reads_saturated_now(core);
    facts.write_pressure = !facts.reads_saturated && write_pressure_now(core);
  }
  return should_yield_enrichment(facts, core.enrichment_worker.write_pressure_yields);
}

void spawn_enrichment_worker_if_owner(local_core_adapter::LocalCoreHandle& core) {
  if (!quiet_open::finished_after_work(core)) {
    CORVANE_LOG_INFO(kTarget, "[enrichment] worker skipped — quiet-open contract (post-scan/refresh only)");
    return;
  }
  const OwnershipFacts facts = current_ownership_facts(core);
  if (facts.session_dead || !ownership_says_run(facts)) {
    const std::string owner = owner_name(facts);
    CORVANE_LOG_INFO(kTarget, "[enrichment] worker skipped — owned by {} process", owner);
    diagnostic_log::log("info", "library", "enrichment_worker_skipped", {{"owner", owner}, {"pid", facts.self_pid}});
    return;
  }
  // One worker per handle: every completed scan asks again.
  WorkerSlot& slot = core.enrichment_worker;
  std::stop_source own_stop;
  {
    // Marked running and given its stop at once, so that a stop asked meanwhile reaches this run.
    std::lock_guard lock(slot.stop_mutex);
    if (slot.running.load()) return;
    slot.running.store(true);
    slot.stop = own_stop;
  }
  auto started = core.tasks.spawn("enrichment", [&core, own_stop](std::stop_token task_stop) {
    // Either stop ends the run: the handle's task set stopping, or stop_enrichment_worker.
    const std::stop_callback forward(task_stop, [own_stop]() mutable { own_stop.request_stop(); });
    run_enrichment_worker(core, own_stop.get_token());
  });
  if (!started) {
    slot.running.store(false);
    CORVANE_LOG_INFO(kTarget, "[enrichment] worker not started: {}", started.error().message);
  }
}

bool enrichment_worker_running(const local_core_adapter::LocalCoreHandle& core) {
  return core.enrichment_worker.running.load();
}

bool stop_enrichment_worker(local_core_adapter::LocalCoreHandle& core, std::chrono::milliseconds limit) {
  WorkerSlot& slot = core.enrichment_worker;
  {
    std::lock_guard lock(slot.stop_mutex);
    if (!slot.running.load()) return true;
    slot.stop.request_stop();
  }
  const auto deadline = Clock::now() + limit;
  while (slot.running.load() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !slot.running.load();
}

void stop_enrichment_worker_for_tests(local_core_adapter::LocalCoreHandle& core) {
  while (!stop_enrichment_worker(core, std::chrono::seconds(1))) {
  }
}

}  // namespace corvane::local_library::enrichment
