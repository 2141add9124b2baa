// The engine's warm-up at start, the retry after a failed start and the reset that replaces the
// catalogue with an empty one.

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "corvane-local/db/engine_presence.hpp"
#include "corvane-local/db/lock_liveness.hpp"
#include "local_library/engine_handle/library_write_init.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "diagnostics/startup_timing.hpp"
#include "local_library/upkeep/startup_windows_album_rekey.hpp"
#include "logging/logging.hpp"

namespace corvane::local_core_adapter {
namespace {

// How long a reset waits for scans and reads of this process to let go of the engine.
constexpr std::chrono::seconds kResetDrainLimit{30};

nlohmann::json db_path_payload() { return nlohmann::json{{"db_path", local_core_db_path().string()}}; }

void start_upkeep_after_ready(LocalCoreHandle& core) {
  signal_catalog_browse_ready(core);
  purge_orphan_enrichment_jobs_at_startup(core);
  startup_windows_album_rekey::spawn(core);
}

// Waits until this is the engine's last reference (bounded); answers whether it is.
bool drain_engine_holders(const SharedLibrary& engine) {
  const auto deadline = std::chrono::steady_clock::now() + kResetDrainLimit;
  while (engine && engine.use_count() > 1) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return true;
}

}  // namespace

void warm_local_core_init(LocalCoreHandle& core) {
  const auto whole = boot_e4_timing::phase_scope("warm_local_core_init");
  auto started = init_local_core_for_startup(core);
  if (!started) {
    boot_e4_timing::log_e4_table("warm_local_core_init");
    CORVANE_LOG_WARN(kTarget, "[local-core] library write init failed during warm start: {}", started.error().message);
    return;
  }
  if (*started) {
    boot_e4_timing::log_e4_table("warm_local_core_init");
    if (auto marked = local_library::commands::mark_library_read_degraded(core, (*started)->error); !marked) {
      CORVANE_LOG_WARN(kTarget, "[local-core] failed recording degraded library state: {}", marked.error().message);
    }
    CORVANE_LOG_WARN(kTarget, "[local-core] library upgrade pending — serving read-only catalog: {}", (*started)->error);
    return;
  }
  Status overlay = [&core] {
    const auto phase = boot_e4_timing::phase_scope("overlay_catalog_build");
    return local_library::commands::finish_library_write_overlay();
  }();
  if (!overlay) {
    CORVANE_LOG_WARN(kTarget, "[local-core] library overlay init failed during warm start: {}", overlay.error().message);
    boot_e4_timing::log_e4_table("warm_local_core_init");
    startup_windows_album_rekey::spawn(core);
    return;
  }
  boot_e4_timing::log_e4_table("warm_local_core_init");
  start_upkeep_after_ready(core);
}

Status retry_local_core_init(LocalCoreHandle& core) {
  release_catalog_db_handles(core);
  auto started = init_local_core_for_startup(core);
  if (!started) return std::move(started).error();
  if (*started) {
    if (auto marked = local_library::commands::mark_library_read_degraded(core, (*started)->error); !marked) {
      return marked;
    }
    return Error("library upgrade still pending: " + (*started)->error);
  }
  if (auto ensured = local_library::commands::ensure_library_write_initialized(core); !ensured) return ensured;
  start_upkeep_after_ready(core);
  emit_local_core_event(core, "local_core_init_recovered", db_path_payload());
  return {};
}

Status reset_local_database(LocalCoreHandle& core) {
  const auto db_path = local_core_db_path();
  LocalCoreState dropped{NotInitialized{}};
  {
    auto locked = lock_local_core_state(core);
    if (!locked) return std::move(locked).error();
    std::swap(dropped, **locked);
  }
  // Files are deleted only once nothing of this process reads or writes through the engine, and
  // never while another process has the catalogue open.
  SharedLibrary engine;
  if (auto* ready = std::get_if<Ready>(&dropped)) engine = ready->engine;
  if (auto* degraded = std::get_if<Degraded>(&dropped)) engine = degraded->engine;
  dropped = NotInitialized{};
  if (!drain_engine_holders(engine)) {
    return Error("database reset refused: the catalog is still in use (a scan or read did not finish)");
  }
  engine.reset();
  auto held = local::db::lock_liveness::is_held_elsewhere(local::db::engine_presence::presence_file_path(db_path));
  if (held && *held) return Error("database reset refused: the catalog is open in another process");
  if (auto deleted = delete_database_sidecars(db_path); !deleted) return deleted;
  release_catalog_side_state(core);
  if (auto reopened = local_core(core); !reopened) {
    return Error("database reset completed but re-initialization failed: " + reopened.error().message);
  }
  if (auto ensured = local_library::commands::ensure_library_write_initialized(core); !ensured) {
    return Error("database reset completed but library overlay init failed: " + ensured.error().message);
  }
  emit_local_core_event(core, "local_core_reset_complete", db_path_payload());
  return {};
}

}  // namespace corvane::local_core_adapter
