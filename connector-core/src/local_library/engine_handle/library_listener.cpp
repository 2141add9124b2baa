#include "local_library/engine_handle/library_listener.hpp"

#include "covers/thumb_backfill.hpp"
#include "local_library/engine_handle/library_write_init.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/reads/boot_catalog_snapshot.hpp"
#include "local_library/upkeep/album_identity_repair.hpp"
#include "local_library/writes/catalog_wipe_marker.hpp"

namespace corvane::local_library {

NoLibraryListener::NoLibraryListener() : backfill_listener_(std::make_shared<thumb_cache::NoBackfillListener>()) {}

Status NoLibraryListener::execute_pending_wipe_marker_at_boot(local_core_adapter::LocalCoreHandle& core) {
  // The engine's initialisation runs it while holding the engine state.
  auto executed = catalog_wipe_marker::execute_pending_wipe_marker_at_boot(core, true);
  return executed ? Status() : Status(std::move(executed).error());
}

bool NoLibraryListener::wipe_marker_in_flight() { return catalog_wipe_marker::wipe_marker_in_flight(); }

Status NoLibraryListener::finish_library_write_overlay() { return commands::finish_library_write_overlay(); }

Status NoLibraryListener::ensure_library_write_initialized(local_core_adapter::LocalCoreHandle& core) {
  return commands::ensure_library_write_initialized(core);
}

void NoLibraryListener::reset_library_write_initialized(local_core_adapter::LocalCoreHandle& core) {
  commands::reset_library_write_initialized(core);
}

Status NoLibraryListener::mark_library_read_degraded(local_core_adapter::LocalCoreHandle& core,
                                                     std::string_view reason) {
  return commands::mark_library_read_degraded(core, reason);
}

void NoLibraryListener::mark_catalog_live(local_core_adapter::LocalCoreHandle& core) {
  boot_catalog_snapshot::mark_catalog_live(core.boot_snapshot);
}

Status NoLibraryListener::finish_album_identity_repair(local_core_adapter::LocalCoreHandle& core,
                                                       std::string_view source,
                                                       const local::scanner::dedupe::AlbumDedupeRepairReport& report) {
  return album_identity_repair::finish_album_identity_repair(core, source, report);
}

Result<GracefulStopOutcome> NoLibraryListener::graceful_stop_service() {
  return Result<GracefulStopOutcome>(Error(std::string(kNotAvailableYet)));
}

Status NoLibraryListener::start_service() { return Status(Error(std::string(kNotAvailableYet))); }

void HeldLibraryListener::hold(const std::shared_ptr<LibraryListener>& listener) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [](const std::weak_ptr<LibraryListener>& held) { return held.expired(); });
  listeners_.push_back(listener);
}

std::shared_ptr<LibraryListener> HeldLibraryListener::current() const {
  std::lock_guard lock(mutex_);
  while (!listeners_.empty()) {
    if (auto held = listeners_.back().lock()) return held;
    listeners_.pop_back();
  }
  return fallback_;
}

void set_library_repair_status(local_core_adapter::LocalCoreHandle& core, std::optional<std::string> text) {
  auto guard = core.repair_status.lock();
  *guard = std::move(text);
}

std::optional<std::string> library_repair_status(local_core_adapter::LocalCoreHandle& core) {
  auto guard = core.repair_status.lock();
  if (guard.was_poisoned()) return std::nullopt;
  return *guard;
}

}  // namespace corvane::local_library
