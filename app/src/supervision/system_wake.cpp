#include "supervision/system_wake.hpp"

#include <utility>

#include "local_library/engine_handle/library_sqlite.hpp"
#include "local_library/library_runtime.hpp"
#include "logging/logging.hpp"

namespace corvane::system_wake {
namespace {

constexpr std::string_view kWakeTarget = "corvane_connector::system_wake";

// What the application keeps alive in its managed state.
struct InstalledWakeObserver {
  std::unique_ptr<logind::SleepSignalWatch> watch;
};

}  // namespace

Result<std::unique_ptr<logind::SleepSignalWatch>> observe_wake(std::function<void()> on_wake) {
  return logind::SleepSignalWatch::subscribe([on_wake = std::move(on_wake)](bool going_to_sleep) {
    if (!going_to_sleep) on_wake();
  });
}

void on_did_wake(local_core_adapter::LocalCoreHandle& core) {
  CORVANE_LOG_INFO(kWakeTarget, "[system_wake] system did wake \u2014 invalidating catalog read connections");
  local_library::library_sqlite::reset_shared_read_connection(core);
  CORVANE_LOG_INFO("corvane_connector::library",
                   "[library] catalog read connections invalidated after system wake (shared read cache + read "
                   "pool cleared)");
}

void install_observer_on_main_thread(const platform::shell::AppHandle& app) {
  if (!app.is_main_thread()) {
    CORVANE_LOG_WARN(kWakeTarget, "[system_wake] wake observer skipped \u2014 not on main thread");
    return;
  }
  const auto library = app.state<local_library::LibraryRuntime>();
  auto watch = observe_wake([core = library ? library->core : nullptr] {
    if (core) on_did_wake(*core);
  });
  if (!watch) {
    CORVANE_LOG_WARN(kWakeTarget, "[system_wake] wake observer not installed: {}", watch.error().message);
    return;
  }
  app.manage(std::make_shared<InstalledWakeObserver>(InstalledWakeObserver{std::move(*watch)}));
  CORVANE_LOG_INFO(kWakeTarget, "[system_wake] logind wake observer installed (PrepareForSleep)");
}

}  // namespace corvane::system_wake
