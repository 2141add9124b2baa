#pragma once
// The app's library areas: the background service is reached through the service manager (a
// catalogue reset restarts it when it owns the engine), and the service's readiness counts as a
// start-up milestone; the thumbnail backfill yields to scans and write pressure and waits for
// the window's first paint; a share's wake is shown in the web view.

#include <memory>
#include <utility>

#include "diagnostics/boot_phase_timing.hpp"
#include "local_library/cover_passes/scan_art_follow_ups.hpp"
#include "platform/shell.hpp"
#include "service_control/library_service_listener.hpp"

namespace corvane::auth {
struct AuthProcessState;
}  // namespace corvane::auth

namespace corvane::app {

// The app's backfill waits for the main window to be idle after its first paint.
class AppBackfillListener final : public local_library::scan_art_follow_ups::LibraryBackfillListener {
 public:
  AppBackfillListener(local_core_adapter::LocalCoreHandle& core,
                      std::shared_ptr<boot_phase_timing::BootPhaseTimings> boot_timings)
      : LibraryBackfillListener(core), boot_timings_(std::move(boot_timings)) {}
  void wait_until_idle_after_first_paint() override { boot_timings_->wait_until_idle_after_first_paint(); }
  void record_walk_durations(std::uint64_t purge_ms, std::uint64_t backfill_ms) override {
    boot_timings_->record_purge_ms(purge_ms);
    boot_timings_->record_backfill_ms(backfill_ms);
  }

 private:
  const std::shared_ptr<boot_phase_timing::BootPhaseTimings> boot_timings_;
};

// The parts of the app's library areas: the background service it reaches through the service
// manager, who refreshes its sign-in, its start-up milestones, its backfill, and the web view
// that shows a share's wake.
// The app's managed state holds them: they do not keep `app` alive.
local_library::LibraryAreas::Parts app_library_areas(const platform::shell::AppHandle& app,
                                                     std::shared_ptr<platform::service_manager::ServiceManager> services,
                                                     std::shared_ptr<auth::AuthProcessState> sign_in,
                                                     std::shared_ptr<boot_phase_timing::BootPhaseTimings> boot_timings);

}  // namespace corvane::app
