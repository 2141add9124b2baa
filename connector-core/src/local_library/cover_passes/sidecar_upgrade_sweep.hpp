#pragma once
// The one-time pass that gives albums catalogued before folder art was picked up the cover
// image lying beside their files. The engine owns the pass and remembers that it ran; the
// application runs it once per start, well after start-up, never beside a scan and only while
// the catalogue writer is idle.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "common/background_tasks.hpp"
#include "common/result.hpp"

namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}

namespace corvane::local_library::commands {

struct SidecarSweepTimings {
  std::chrono::milliseconds boot_defer{90'000};
  std::chrono::milliseconds scan_retry{5'000};
  std::chrono::milliseconds writer_retry{2'000};
  // A write-mutex holder up to this long does not hold the sweep back.
  std::chrono::milliseconds holder_grace{2'000};
};

// Why the sweep waits once more, checked in this order.
enum class SweepHold { None, ScanActive, WriterBusy, WriteMutexHeld };

struct SweepGateReadings {
  bool scan_active = false;
  std::int64_t writer_queue_depth = 0;
  std::optional<std::chrono::nanoseconds> write_mutex_held;
};
SweepHold sidecar_sweep_hold(const SweepGateReadings& readings, std::chrono::milliseconds holder_grace);
// The scan slot, the writer counters and the write-mutex holder of `core`, read now.
SweepGateReadings read_sidecar_sweep_gate(local_core_adapter::LocalCoreHandle& core);

// Blocking: asks the engine whether the sweep is due and runs it. Does nothing while a scan
// holds the scan slot.
Status run_deferred_sidecar_upgrade_sweep(local_core_adapter::LocalCoreHandle& core);

// The deferred task on the calling thread: the boot delay, the waits, one sweep. `sleep`
// does the waiting (tests pass their own); after any wait a requested `stop` ends the task
// without a sweep.
void run_deferred_sidecar_upgrade_task(local_core_adapter::LocalCoreHandle& core, const SidecarSweepTimings& timings,
                                       const std::function<void(std::chrono::milliseconds)>& sleep,
                                       std::stop_token stop = {});
// Starts the task on a thread `tasks` owns and returns at once; the owner's stop cuts its waits
// short. The task holds `core`.
void spawn_deferred_sidecar_upgrade_sweep(std::shared_ptr<local_core_adapter::LocalCoreHandle> core,
                                          runtime::BackgroundTasks& tasks);

}  // namespace corvane::local_library::commands
