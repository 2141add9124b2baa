#include "app_library_listener.hpp"

#include "diagnostics/boot_phase_timing.hpp"
#include "shell_event_emitter.hpp"

namespace corvane::app {

AppLibraryListener::AppLibraryListener(const platform::shell::AppHandle& app,
                                       std::shared_ptr<platform::service_manager::ServiceManager> services)
    : ServiceControlLibraryListener(std::move(services)),
      wake_progress_sink_(std::make_shared<WeakShellEventSink>(app)) {}

void AppLibraryListener::record_service_ready() { boot_phase_timing::record_service_ready(); }

}  // namespace corvane::app
