#pragma once
// The desktop application's library start-up: the album wall's boot snapshot is loaded at once,
// then one task warms the engine, opens the library to commands and starts the background
// upkeep in a fixed order. While the engine warms, catalogue commands answer busy unless the
// snapshot can paint the wall.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}

namespace corvane::runtime {
class BackgroundTasks;
}
namespace corvane::local_library::boot_catalog_snapshot {
struct HeldSnapshot;
}

namespace corvane::local_library::boot_library_machinery {

inline constexpr std::uint8_t kNotStarted = 0;
inline constexpr std::uint8_t kRunning = 1;
inline constexpr std::uint8_t kComplete = 2;

// The held snapshot's `machinery`: 0 → 1 → 2 once per program.

// The engine warms, no reset holds priority on the handle's catalogue and no snapshot the
// handle holds can paint the wall.
bool boot_gate_refuses(local_core_adapter::LocalCoreHandle& core);

// The path of every registered source in list order; empty when the list cannot be read.
std::vector<std::filesystem::path> load_raw_source_paths();

// What the boot task starts; an empty member is left out.
struct BootTaskSteps {
  std::function<void(std::string_view phase, std::string_view message)> set_phase;
  std::function<void()> warm_engine;  // blocking
  std::function<void()> start_source_canonicalisation;
  std::function<void()> start_sidecar_sweep;
  std::function<void()> start_quiet_open;
  std::function<void()> start_background_freshness;
  std::function<void()> apply_calibration_path;
};

// The task's body, on the calling thread; marks the machinery of `held` complete once the engine
// is warm.
void run_boot_task(boot_catalog_snapshot::HeldSnapshot& held, const BootTaskSteps& steps);
// Marks the machinery running, loads the boot snapshot into `held` and starts the task on a
// thread of `tasks`, which joins it; returns at once.
void spawn_boot_library_machinery(runtime::BackgroundTasks& tasks, boot_catalog_snapshot::HeldSnapshot& held,
                                  BootTaskSteps steps);

}  // namespace corvane::local_library::boot_library_machinery
