#include "local_library/scan_art_follow_ups.hpp"

#include "covers/thumb_backfill.hpp"
#include "diagnostics/boot_phase_timing.hpp"
#include "local_library/catalog_changed_signal.hpp"
#include "local_library/quiet_open.hpp"
#include "local_library/scan_execution.hpp"
#include "local_library/scan_session.hpp"

namespace corvane::local_library {

namespace scan_art_follow_ups {
bool library_scan_running() {
  return commands::LOCAL_SCAN_IN_PROGRESS.load() || scan_session::library_scan_session_active();
}

void install_hooks() {
  thumb_cache::BackfillHooks hooks;
  hooks.scan_active = library_scan_running;
  hooks.write_pressure_high = local_core_adapter::catalog_changed_signal::catalog_write_pressure_high;
  hooks.quiet_open_finished_after_work = quiet_open::finished_after_work;
  hooks.wait_until_idle_after_first_paint = [] { boot_phase_timing::wait_until_idle_after_first_paint(); };
  thumb_cache::install_backfill_hooks(std::move(hooks));
}

void after_successful_scan(std::uint32_t files_new_or_changed) {
  thumb_cache::note_catalog_ingest_for_art(files_new_or_changed);
  quiet_open::finish_quiet_open_after_work();
  thumb_cache::spawn_thumb_backfill_background();
}

}  // namespace scan_art_follow_ups
}  // namespace corvane::local_library
