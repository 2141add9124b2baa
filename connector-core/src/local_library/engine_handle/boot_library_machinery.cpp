#include "local_library/engine_handle/boot_library_machinery.hpp"

#include <exception>
#include <memory>

#include <fmt/format.h>

#include "common/background_tasks.hpp"
#include "corvane-local/io.hpp"
#include "corvane-local/scanner/session.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/reads/boot_catalog_snapshot.hpp"
#include "local_library/sources/sources.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"

namespace corvane::local_library::boot_library_machinery {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::local_library::boot_library_machinery";

void call(const std::function<void()>& step) {
  if (step) step();
}

}  // namespace

bool boot_gate_refuses(local_core_adapter::LocalCoreHandle& core) {
  boot_catalog_snapshot::HeldSnapshot& held = core.boot_snapshot;
  return !local::io::catalog_reset_priority(*core.scan_session) && held.machinery.load() == kRunning &&
         !boot_catalog_snapshot::snapshot_paint_available(held);
}

std::vector<std::filesystem::path> load_raw_source_paths() {
  auto registered = sources::read_sources_json();
  if (!registered) return {};
  std::vector<std::filesystem::path> paths;
  for (const auto& source : *registered) paths.emplace_back(source.path);
  return paths;
}

void run_boot_task(boot_catalog_snapshot::HeldSnapshot& held, const BootTaskSteps& steps) {
  if (steps.set_phase) steps.set_phase("checking_library", "Checking library\u2026");
  try {
    call(steps.warm_engine);
  } catch (const std::exception& error) {
    CORVANE_LOG_WARN(kTarget, "[boot] warm_local_core_init task failed: {}", error.what());
  }
  held.machinery.store(kComplete);
  CORVANE_LOG_INFO(kTarget, "[boot] library machinery complete \u2014 IPC gate open (catalog-ready)");
  if (steps.set_phase) steps.set_phase("loading_sources", "Loading library sources\u2026");
  const auto paths = load_raw_source_paths();
  call(steps.start_source_canonicalisation);
  call(steps.start_sidecar_sweep);
  if (!paths.empty()) {
    diagnostic_log::log("info", "system", fmt::format("Library sources loaded: {} path(s)", paths.size()));
    call(steps.start_quiet_open);
    call(steps.start_background_freshness);
  }
  call(steps.apply_calibration_path);
}

void spawn_boot_library_machinery(runtime::BackgroundTasks& tasks, boot_catalog_snapshot::HeldSnapshot& held,
                                  BootTaskSteps steps) {
  held.machinery.store(kRunning);
  if (boot_catalog_snapshot::load_at_boot(held)) {
    CORVANE_LOG_INFO(kTarget, "[boot] boot snapshot loaded \u2014 get_albums may paint provisional grid");
  }
  auto shared_steps = std::make_shared<const BootTaskSteps>(std::move(steps));
  // The steps hold the library, and so `held`, until the task ends.
  auto started = tasks.spawn("boot-library", [&held, shared_steps] { run_boot_task(held, *shared_steps); });
  if (!started) {
    // Without the task the library would stay closed: run the steps here instead.
    CORVANE_LOG_WARN(kTarget, "[boot] boot library task not started: {}", started.error().message);
    run_boot_task(held, *shared_steps);
  }
}

}  // namespace corvane::local_library::boot_library_machinery
