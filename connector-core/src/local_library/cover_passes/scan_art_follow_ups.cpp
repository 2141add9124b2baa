#include "local_library/cover_passes/scan_art_follow_ups.hpp"

#include "covers/thumb_backfill.hpp"
#include "local_library/writes/bounded_writer.hpp"
#include "local_library/engine_handle/library_listener.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/scan_orchestration/scan_execution.hpp"
#include "local_library/scan_orchestration/scan_session.hpp"
#include "local_library/upkeep/quiet_open.hpp"

namespace corvane::local_library {

namespace scan_art_follow_ups {
bool library_scan_running(local_core_adapter::LocalCoreHandle& core) {
  return commands::scan_slot_held(core) || scan_session::library_scan_session_active(core);
}

bool LibraryBackfillListener::scan_active() { return library_scan_running(core_); }

bool LibraryBackfillListener::write_pressure_high() { return bounded_writer::catalog_write_pressure_high(core_); }

bool LibraryBackfillListener::quiet_open_finished_after_work() { return quiet_open::finished_after_work(core_); }

void after_successful_scan(local_core_adapter::LocalCoreHandle& core, std::uint32_t files_new_or_changed) {
  thumb_cache::note_catalog_ingest_for_art(core, files_new_or_changed);
  quiet_open::finish_quiet_open_after_work(core);
  thumb_cache::spawn_thumb_backfill_background(core, core.library_areas.backfill());
}

}  // namespace scan_art_follow_ups
}  // namespace corvane::local_library
