#pragma once
// The library engine inside the service: opened on a thread of its own at start (a pending
// wipe first, then waiting out a peer's migration, retrying for as long as the catalogue cannot
// be opened, read-only when only an older schema can be served), the quiet-open pass after a
// writable open, and the catalogue given up to the desktop application at a hand-off.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>

#include "local_library/cover_passes/scan_art_follow_ups.hpp"
#include "local_library/engine_handle/library_listener.hpp"

namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}
namespace corvane::auth {
struct AuthProcessState;
}

namespace corvane::service_library {

// Pauses of the open loop.
struct OpenLoopTimings {
  std::chrono::milliseconds retry_after_failure{std::chrono::seconds(2)};
  std::chrono::milliseconds peer_migrating_poll{100};
};

// The service's thumbnail backfill: it yields to the service's scans and catalogue writers as
// the app's does, has no window to wait for and starts two seconds after it is asked for.
class ServiceBackfillListener final : public local_library::scan_art_follow_ups::LibraryBackfillListener {
 public:
  using LibraryBackfillListener::LibraryBackfillListener;
  void wait_until_idle_after_first_paint() override {}
  thumb_cache::BackfillPacing pacing() override { return {.start_delay = std::chrono::seconds(2)}; }
};

// The service's own lock file as the library reads it: a catalogue rebuild never stops the
// process that "service.lock" names when that is this very service.
class ServiceOwnLockFile final : public local_library::ServiceLockFile {
 public:
  std::optional<std::uint32_t> read_service_lockfile_pid() override;
};

// The parts of the service's library areas: its lock file, who refreshes `sign_in` (the
// service's own sign-in state) and its backfill. It has no other service process to stop,
// start or kill (a reset that finds one answers kNotAvailableYet), no start-up milestones to
// note, and no web view to show a share's wake in.
local_library::LibraryAreas::Parts service_library_areas(std::shared_ptr<auth::AuthProcessState> sign_in);

// Starts the start task on the task set of the engine handle `core`, which the task holds; a
// task that cannot be started ends the process.
void start_library_engine_thread(std::shared_ptr<local_core_adapter::LocalCoreHandle> core);

// The start task's whole body. Returns after the quiet-open pass, at once after a read-only
// open, or once `stop` is asked: the open loop ends then, nothing after it runs, and a
// quiet-open pass under way has its scan cancelled.
void deferred_local_core_init_for_service(std::stop_token stop,
                                          const std::shared_ptr<local_core_adapter::LocalCoreHandle>& core,
                                          const OpenLoopTimings& timings = {});

// Before the shutdown signal of "prepare_shutdown": the boot snapshot is rewritten, so the
// application paints what the service last saw, the library's tasks are stopped and joined,
// the engine's handles are released and this process's lock files beside the catalogue emptied.
void prepare_service_shutdown_for_handoff(local_core_adapter::LocalCoreHandle& core);

// After the run, before the process exits 0.
void remove_catalog_lock_files_on_clean_exit();

}  // namespace corvane::service_library
