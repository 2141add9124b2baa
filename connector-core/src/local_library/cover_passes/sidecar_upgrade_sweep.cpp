#include "local_library/cover_passes/sidecar_upgrade_sweep.hpp"

#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>

#include "common/thread_name.hpp"
#include "corvane-local/artwork/sidecar_sweep.hpp"
#include "corvane-local/io.hpp"
#include "corvane-local/library.hpp"
#include "local_library/writes/bounded_writer.hpp"
#include "local_library/engine_handle/catalog_changed_signal.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "local_library/scan_orchestration/scan_execution.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "logging/logging.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"

namespace corvane::local_library::commands {
namespace {

constexpr std::string_view kSidecarUpgradeSweepTarget = "corvane_connector_core::local_library::sidecar_upgrade_sweep";

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

}  // namespace

SweepHold sidecar_sweep_hold(const SweepGateReadings& readings, std::chrono::milliseconds holder_grace) {
  if (readings.scan_active) return SweepHold::ScanActive;
  if (readings.writer_queue_depth != 0) return SweepHold::WriterBusy;
  if (readings.write_mutex_held && *readings.write_mutex_held > holder_grace) return SweepHold::WriteMutexHeld;
  return SweepHold::None;
}

SweepGateReadings read_sidecar_sweep_gate(local_core_adapter::LocalCoreHandle& core) {
  SweepGateReadings readings;
  readings.scan_active = scan_slot_held(core);
  readings.writer_queue_depth = bounded_writer::writer_queue_depth(core.write_queue);
  if (auto holder = local::io::write_mutex_holder_snapshot(*core.scan_session)) {
    readings.write_mutex_held = holder->second;
  }
  return readings;
}

Status run_deferred_sidecar_upgrade_sweep(local_core_adapter::LocalCoreHandle& core) {
  if (scan_slot_held(core)) return {};
  auto engine = local_core_adapter::local_core(core);
  if (!engine) return std::move(engine).error();
  auto needed = (*engine)->sidecar_sweep_needed();
  if (!needed) return Error("sidecar sweep gate failed: " + needed.error().message);
  if (!*needed) return {};

  const auto started = std::chrono::steady_clock::now();
  CORVANE_LOG_INFO(kSidecarUpgradeSweepTarget, "[artwork] sidecar upgrade sweep starting");
  auto report = (*engine)->run_sidecar_folder_art_sweep();
  if (!report) return Error("sidecar upgrade sweep failed: " + report.error().message);
  if (report->already_complete) {
    CORVANE_LOG_INFO(kSidecarUpgradeSweepTarget, "[artwork] sidecar upgrade sweep skipped (already complete) elapsed_ms={}",
                     elapsed_ms(started));
    return {};
  }
  CORVANE_LOG_INFO(kSidecarUpgradeSweepTarget,
                   "[artwork] sidecar upgrade sweep finished candidates={} extracted={} skipped_no_sidecar={} "
                   "skipped_missing_path={} duration_ms={} elapsed_ms={}",
                   report->candidates, report->extracted, report->skipped_no_sidecar, report->skipped_missing_path,
                   report->duration_ms, elapsed_ms(started));
  if (report->extracted != 0) {
    local_core_adapter::catalog_changed_signal::signal_catalog_changed(core, "sidecar_upgrade_sweep");
  }
  return {};
}

void run_deferred_sidecar_upgrade_task(local_core_adapter::LocalCoreHandle& core, const SidecarSweepTimings& timings,
                                       const std::function<void(std::chrono::milliseconds)>& sleep,
                                       std::stop_token stop) {
  sleep(timings.boot_defer);
  if (stop.stop_requested()) return;
  for (;;) {
    const SweepHold hold = sidecar_sweep_hold(read_sidecar_sweep_gate(core), timings.holder_grace);
    if (hold == SweepHold::None) break;
    sleep(hold == SweepHold::ScanActive ? timings.scan_retry : timings.writer_retry);
    if (stop.stop_requested()) return;
  }
  const auto started = std::chrono::steady_clock::now();
  CORVANE_LOG_INFO(kSidecarUpgradeSweepTarget, "[artwork] sidecar upgrade sweep scheduled (boot defer elapsed)");
  try {
    // An error text of the sweep ends here without a line of its own: the next start tries again.
    (void)std::async(std::launch::async, [&core] {
      thread_name::set_current("sidecar-sweep");
      return run_deferred_sidecar_upgrade_sweep(core);
    }).get();
  } catch (const std::exception& failure) {
    CORVANE_LOG_WARN(kSidecarUpgradeSweepTarget, "[library] deferred sidecar upgrade sweep task failed: {}", failure.what());
    return;
  }
  CORVANE_LOG_INFO(kSidecarUpgradeSweepTarget, "[artwork] sidecar upgrade sweep task finished elapsed_ms={}", elapsed_ms(started));
}

void spawn_deferred_sidecar_upgrade_sweep(std::shared_ptr<local_core_adapter::LocalCoreHandle> core,
                                          runtime::BackgroundTasks& tasks) {
  auto started = tasks.spawn("sidecar-defer", [core = std::move(core)](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any woken;
    const auto sleep_unless_stopped = [&](std::chrono::milliseconds pause) {
      std::unique_lock lock(mutex);
      (void)woken.wait_for(lock, stop, pause, [] { return false; });
    };
    run_deferred_sidecar_upgrade_task(*core, SidecarSweepTimings{}, sleep_unless_stopped, stop);
  });
  if (!started) {
    CORVANE_LOG_WARN(kSidecarUpgradeSweepTarget, "[library] deferred sidecar upgrade sweep task failed: {}",
                     started.error().message);
  }
}

}  // namespace corvane::local_library::commands
