#include "app_library_listener.hpp"

#include "auth/auth_process_state.hpp"
#include "auth/refresh_ownership.hpp"
#include "diagnostics/boot_phase_timing.hpp"
#include "shell_event_emitter.hpp"

namespace corvane::app {

local_library::LibraryAreas::Parts app_library_areas(const platform::shell::AppHandle& app,
                                                     std::shared_ptr<platform::service_manager::ServiceManager> services,
                                                     std::shared_ptr<auth::AuthProcessState> sign_in,
                                                     std::shared_ptr<boot_phase_timing::BootPhaseTimings> boot_timings) {
  // The sign-in state's own hand-off depth, kept alive with the state, and its service client.
  auto service = std::make_shared<library_service_listener::ManagedService>(
      std::move(services), std::shared_ptr<daemon::ServiceHandoffDepth>(sign_in, &sign_in->service_handoff),
      sign_in->service_client);
  return {.service_lock = service,
          .service_process = service,
          .refresh_ownership = std::make_shared<auth::SignInRefreshOwnership>(sign_in),
          .boot_timings = boot_timings,
          .backfill =
              [boot_timings](local_core_adapter::LocalCoreHandle& core) -> std::shared_ptr<thumb_cache::BackfillListener> {
            return std::make_shared<AppBackfillListener>(core, boot_timings);
          },
          .wake_progress = std::make_shared<WeakShellEventSink>(app)};
}

}  // namespace corvane::app
