#include "library_host.hpp"

#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <stop_token>

#include "auth/refresh_ownership.hpp"
#include "corvane-local/db/migration_lock.hpp"
#include "corvane-local/scanner/session.hpp"
#include "local_library/reads/boot_catalog_snapshot.hpp"
#include "local_library/writes/catalog_wipe_marker.hpp"
#include "local_library/engine_handle/library_write_init.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "local_library/scan_orchestration/scan_materialize.hpp"
#include "local_library/upkeep/startup_windows_album_rekey.hpp"
#include "local_library/upkeep/stoppable_sleep.hpp"
#include "logging/logging.hpp"
#include "service_control/daemon.hpp"
#include "service_quiet_open.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"

namespace corvane::service_library {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::local_core_adapter";

using local::db::migration_lock::DbMigrationLock;

void run_pending_wipe(local_core_adapter::LocalCoreHandle& core) {
  namespace wipe_marker = local_library::catalog_wipe_marker;
  if (auto wiped = wipe_marker::execute_pending_wipe_marker_at_boot(core, true); !wiped) {
    CORVANE_LOG_ERROR(kTarget, "[local-core] service pre-loop wipe marker execution failed: {}", wiped.error().message);
    return;
  }
  if (wipe_marker::wipe_marker_in_flight()) {
    CORVANE_LOG_WARN(kTarget, "[local-core] service pre-loop wipe marker still present after execution attempt");
  }
}

// What the open loop opened: writable (no text), or read-only and why.
struct Opened {
  std::optional<std::string> read_only_because;
};

// Opens the engine, retrying until it opens; nothing once `stop` is asked.
std::optional<Opened> open_until_started(std::stop_token stop, local_core_adapter::LocalCoreHandle& core,
                                         const std::filesystem::path& db_path, const OpenLoopTimings& timings) {
  while (!stop.stop_requested()) {
    if (Status waited = DbMigrationLock::wait_for_peer_migrations(db_path, local::db::lock_liveness::kWaitDeadline, stop);
        !waited) {
      if (stop.stop_requested()) break;
      CORVANE_LOG_WARN(kTarget, "[local-core] service waiting for peer migration failed: {}", waited.error().message);
      (void)local_library::sleep_unless_stopped(stop, timings.retry_after_failure);
      continue;
    }
    // A failed question opens anyway: the engine's own open waits for the lock it needs.
    if (auto migrating = DbMigrationLock::is_peer_migrating(db_path); migrating && *migrating) {
      (void)local_library::sleep_unless_stopped(stop, timings.peer_migrating_poll);
      continue;
    }
    auto started = local_core_adapter::init_local_core_for_startup(core);
    if (!started) {
      CORVANE_LOG_WARN(kTarget, "[local-core] service catalog init deferred: {}", started.error().message);
      local_core_adapter::release_catalog_db_handles(core);
      (void)local_library::sleep_unless_stopped(stop, timings.retry_after_failure);
      continue;
    }
    if (*started) return Opened{(*started)->error};
    return Opened{};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> ServiceOwnLockFile::read_service_lockfile_pid() {
  const auto pid = daemon::read_lockfile_pid();
  if (pid && *pid == static_cast<std::uint32_t>(::getpid())) return std::nullopt;
  return pid;
}

local_library::LibraryAreas::Parts service_library_areas(std::shared_ptr<auth::AuthProcessState> sign_in) {
  return {.service_lock = std::make_shared<ServiceOwnLockFile>(),
          .refresh_ownership = std::make_shared<auth::SignInRefreshOwnership>(std::move(sign_in)),
          .backfill = [](local_core_adapter::LocalCoreHandle& core) -> std::shared_ptr<thumb_cache::BackfillListener> {
            return std::make_shared<ServiceBackfillListener>(core);
          }};
}

void start_library_engine_thread(std::shared_ptr<local_core_adapter::LocalCoreHandle> core) {
  // The task holds the handle whose task set it is in; the set's stop ends it.
  auto started = core->tasks.spawn(
      "library-open", [core](std::stop_token stop) { deferred_local_core_init_for_service(stop, core); });
  if (!started) throw std::runtime_error("failed to spawn thread");
}

void deferred_local_core_init_for_service(std::stop_token stop,
                                          const std::shared_ptr<local_core_adapter::LocalCoreHandle>& core,
                                          const OpenLoopTimings& timings) {
  const auto db_path = local_core_adapter::local_core_db_path();
  run_pending_wipe(*core);
  // A dead holder's lock went with it; a live holder whose migration shows no heartbeat is
  // asked to stop.
  (void)local::db::migration_lock::request_abort_of_hung_holder(db_path);

  const auto opened = open_until_started(stop, *core, db_path, timings);
  if (!opened) return;
  if (const auto& degraded = opened->read_only_because) {
    if (Status marked = local_library::commands::mark_library_read_degraded(*core, *degraded); !marked) {
      CORVANE_LOG_WARN(kTarget, "[local-core] failed recording degraded library state: {}", marked.error().message);
    }
    CORVANE_LOG_WARN(kTarget, "[local-core] service catalog degraded (read-only): {}", *degraded);
    return;
  }
  if (Status overlay = local_library::commands::finish_library_write_overlay(); overlay) {
    // Opens the gate, marks the catalogue live and logs "service catalog init ready"; the
    // service has no web view to take the ready event.
    local_core_adapter::signal_catalog_browse_ready(*core);
  } else {
    CORVANE_LOG_WARN(kTarget, "[local-core] service overlay init failed: {}", overlay.error().message);
  }
  local_core_adapter::purge_orphan_enrichment_jobs_at_startup(*core);
  startup_windows_album_rekey::spawn(*core);
  if (stop.stop_requested()) return;
  // The owner's stop cancels the pass's scan, so that the stop does not wait out a whole walk.
  const std::stop_callback cancel_scan(stop, [&core] { (void)local::scanner::request_scan_cancel(*core->scan_session); });
  service_quiet_open::run_service_quiet_open_pass_blocking(core);
}

void prepare_service_shutdown_for_handoff(local_core_adapter::LocalCoreHandle& core) {
  CORVANE_LOG_INFO(kTarget, "[local-core] prepare_service_shutdown_for_handoff \u2014 releasing catalog handles");
  local_library::boot_catalog_snapshot::try_write_snapshot_best_effort(core, "service_shutdown_handoff");
  // A cover pass still running after the last scan would open the catalogue again once it is
  // released, under the application that takes it over.
  if (!local_core_adapter::wait_for_post_scan_tasks(core, std::chrono::seconds(10))) {
    CORVANE_LOG_WARN(kTarget, "[local-core] post-scan tasks still running at hand-off");
  }
  // The library's tasks end first, the engine's start among them: an open loop still retrying
  // would open the catalogue again behind the release.
  core.tasks.stop();
  local_core_adapter::release_catalog_db_handles(core);
  local_core_adapter::remove_own_catalog_lock_files();
}

void remove_catalog_lock_files_on_clean_exit() { local_core_adapter::remove_own_catalog_lock_files(); }

}  // namespace corvane::service_library
