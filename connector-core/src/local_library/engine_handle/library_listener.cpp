#include "local_library/engine_handle/library_listener.hpp"

#include "covers/thumb_backfill.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"

namespace corvane::local_library {

LibraryAreas::LibraryAreas(Parts parts, local_core_adapter::LocalCoreHandle& core)
    : parts_(std::move(parts)),
      backfill_(parts_.backfill ? parts_.backfill(core) : std::make_shared<thumb_cache::NoBackfillListener>()) {}

std::optional<std::uint32_t> LibraryAreas::read_service_lockfile_pid() const {
  if (!parts_.service_lock) return std::nullopt;
  return parts_.service_lock->read_service_lockfile_pid();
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
