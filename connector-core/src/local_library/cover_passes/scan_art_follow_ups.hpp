#pragma once
// The cover work that follows a scan: once the scan has answered, the art-completion
// invalidation and the thumbnail backfill. The backfill listener below ties the backfill to the
// scan and writer state; the fast local-art pass (run once per scan, after the materialisation
// sweep, see scan_materialize.hpp) asks them itself.

#include <cstdint>

#include "covers/thumb_backfill.hpp"

namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}

namespace corvane::local_library::scan_art_follow_ups {

// A library scan of `core` runs (started by the scan command, or a scan session of `core`).
bool library_scan_running(local_core_adapter::LocalCoreHandle& core);

// The backfill of a program with a library, on the walker of the engine handle `core`: it
// yields to the scans and to the catalogue write pressure of `core` and runs only after a scan
// or quiet open of `core` did work. How long it waits for a window is the program's to say.
// `core` joins its walker's walk before it goes, so it outlives the walk that holds this.
class LibraryBackfillListener : public thumb_cache::BackfillListener {
 public:
  explicit LibraryBackfillListener(local_core_adapter::LocalCoreHandle& core) : core_(core) {}
  bool scan_active() override;
  bool write_pressure_high() override;
  bool quiet_open_finished_after_work() override;
  thumb_cache::BackfillPacing pacing() override { return {}; }

 private:
  local_core_adapter::LocalCoreHandle& core_;
};

// After a successful scan: art completion is invalidated when files changed, the scan counts
// as catalogue work and the thumbnail backfill is started with the library areas' answers.
void after_successful_scan(local_core_adapter::LocalCoreHandle& core, std::uint32_t files_new_or_changed);

}  // namespace corvane::local_library::scan_art_follow_ups
