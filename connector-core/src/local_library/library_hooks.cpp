#include "local_library/library_hooks.hpp"


#include "common/installed_hooks.hpp"
#include "common/poison_mutex.hpp"
#include "local_library/album_identity_repair.hpp"
#include "local_library/boot_catalog_snapshot.hpp"
#include "local_library/catalog_wipe_marker.hpp"
#include "local_library/library_write_init.hpp"
#include "local_library/local_core_handle.hpp"

namespace corvane::local_library {
namespace {

Error not_available() { return Error(std::string(kNotAvailableYet)); }

LibraryHooks with_defaults(LibraryHooks hooks) {
  if (!hooks.execute_pending_wipe_marker_at_boot) {
    // The engine's initialisation runs it while holding the engine state.
    hooks.execute_pending_wipe_marker_at_boot = [] {
      auto executed = catalog_wipe_marker::execute_pending_wipe_marker_at_boot(true);
      return executed ? Status() : Status(std::move(executed).error());
    };
  }
  if (!hooks.wipe_marker_in_flight) hooks.wipe_marker_in_flight = catalog_wipe_marker::wipe_marker_in_flight;
  if (!hooks.finish_library_write_overlay) hooks.finish_library_write_overlay = commands::finish_library_write_overlay;
  if (!hooks.ensure_library_write_initialized) {
    hooks.ensure_library_write_initialized = [] {
      return commands::ensure_library_write_initialized(local_core_adapter::local_core_handle());
    };
  }
  if (!hooks.reset_library_write_initialized) {
    hooks.reset_library_write_initialized = [] {
      commands::reset_library_write_initialized(local_core_adapter::local_core_handle());
    };
  }
  if (!hooks.mark_library_read_degraded) {
    hooks.mark_library_read_degraded = [](std::string_view reason) {
      return commands::mark_library_read_degraded(local_core_adapter::local_core_handle(), reason);
    };
  }
  if (!hooks.mark_catalog_live) hooks.mark_catalog_live = boot_catalog_snapshot::mark_catalog_live;
  if (!hooks.record_service_ready) hooks.record_service_ready = [] {};
  if (!hooks.finish_album_identity_repair) {
    hooks.finish_album_identity_repair = album_identity_repair::finish_album_identity_repair;
  }
  if (!hooks.read_service_lockfile_pid) hooks.read_service_lockfile_pid = [] { return std::optional<std::uint32_t>(); };
  if (!hooks.graceful_stop_service) {
    hooks.graceful_stop_service = [] { return Result<GracefulStopOutcome>(not_available()); };
  }
  if (!hooks.start_service) hooks.start_service = [] { return Status(not_available()); };
  if (!hooks.wait_for_service_lockfile_alive) hooks.wait_for_service_lockfile_alive = [](std::chrono::milliseconds) { return false; };
  if (!hooks.kill_service) hooks.kill_service = [](std::uint32_t, std::chrono::milliseconds) { return false; };
  if (!hooks.remove_service_lockfile_if_pid_dead) hooks.remove_service_lockfile_if_pid_dead = [](std::uint32_t) {};
  return hooks;
}

InstalledHooks<LibraryHooks>& installed() {
  static InstalledHooks<LibraryHooks> hooks;
  static const bool defaults_installed = [] {
    hooks.install(with_defaults({}));
    return true;
  }();
  (void)defaults_installed;
  return hooks;
}

InstalledHooks<LibraryHooks>& as_installed() {
  static InstalledHooks<LibraryHooks> hooks;
  return hooks;
}

PoisonMutex<std::optional<std::string>>& repair_status_slot() {
  static PoisonMutex<std::optional<std::string>> slot;
  return slot;
}

}  // namespace

void install_library_hooks(LibraryHooks hooks) {
  as_installed().install(hooks);
  installed().install(with_defaults(std::move(hooks)));
}

std::shared_ptr<const LibraryHooks> library_hooks() { return installed().current(); }

std::shared_ptr<const LibraryHooks> library_hooks_as_installed() { return as_installed().current(); }

std::vector<hook_slots::Slot> library_hook_slots(const LibraryHooks& set) {
  return hook_slots::every_slot_of<LibraryHooks>({
      {"execute_pending_wipe_marker_at_boot", bool(set.execute_pending_wipe_marker_at_boot)},
      {"wipe_marker_in_flight", bool(set.wipe_marker_in_flight)},
      {"finish_library_write_overlay", bool(set.finish_library_write_overlay)},
      {"ensure_library_write_initialized", bool(set.ensure_library_write_initialized)},
      {"reset_library_write_initialized", bool(set.reset_library_write_initialized)},
      {"mark_library_read_degraded", bool(set.mark_library_read_degraded)},
      {"mark_catalog_live", bool(set.mark_catalog_live)},
      {"record_service_ready", bool(set.record_service_ready)},
      {"finish_album_identity_repair", bool(set.finish_album_identity_repair)},
      {"read_service_lockfile_pid", bool(set.read_service_lockfile_pid)},
      {"graceful_stop_service", bool(set.graceful_stop_service)},
      {"start_service", bool(set.start_service)},
      {"wait_for_service_lockfile_alive", bool(set.wait_for_service_lockfile_alive)},
      {"kill_service", bool(set.kill_service)},
      {"remove_service_lockfile_if_pid_dead", bool(set.remove_service_lockfile_if_pid_dead)},
  });
}

std::atomic<bool>& wipe_rebuild_active() {
  static std::atomic<bool> active{false};
  return active;
}

void set_library_repair_status(std::optional<std::string> text) {
  auto guard = repair_status_slot().lock();
  *guard = std::move(text);
}

std::optional<std::string> library_repair_status() {
  auto guard = repair_status_slot().lock();
  if (guard.was_poisoned()) return std::nullopt;
  return *guard;
}

}  // namespace corvane::local_library
