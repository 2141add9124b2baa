#include "app_library_listener.hpp"

#include "auth/auth_process_state.hpp"
#include "diagnostics/boot_phase_timing.hpp"
#include "shell_event_emitter.hpp"

namespace corvane::app {

AppLibraryListener::AppLibraryListener(const platform::shell::AppHandle& app,
                                       std::shared_ptr<platform::service_manager::ServiceManager> services,
                                       std::shared_ptr<auth::AuthProcessState> sign_in,
                                       std::shared_ptr<boot_phase_timing::BootPhaseTimings> boot_timings)
    // The sign-in state's own hand-off depth, kept alive with the state, and its service client.
    : ServiceControlLibraryListener(std::move(services),
                                    std::shared_ptr<daemon::ServiceHandoffDepth>(sign_in, &sign_in->service_handoff),
                                    sign_in->service_client),
      boot_timings_(std::move(boot_timings)),
      wake_progress_sink_(std::make_shared<WeakShellEventSink>(app)) {}

void AppLibraryListener::record_service_ready() { boot_timings_->record_service_ready(); }
void AppLibraryListener::record_albums_visible() { boot_timings_->record_albums_visible(); }

}  // namespace corvane::app
