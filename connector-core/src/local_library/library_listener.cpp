#include "local_library/library_listener.hpp"

#include "covers/thumb_backfill.hpp"
#include "local_library/local_core_handle.hpp"

namespace corvane::local_library {

LibraryAreas::LibraryAreas(Parts parts)
    : parts_(std::move(parts)),
      backfill_(parts_.backfill ? parts_.backfill : std::make_shared<thumb_cache::NoBackfillListener>()) {}

std::optional<std::uint32_t> LibraryAreas::read_service_lockfile_pid() const {
  if (!parts_.service_lock) return std::nullopt;
  return parts_.service_lock->read_service_lockfile_pid();
}

void HeldLibraryAreas::hold(const std::shared_ptr<const LibraryAreas>& areas) {
  std::lock_guard lock(mutex_);
  std::erase_if(held_, [](const std::weak_ptr<const LibraryAreas>& held) { return held.expired(); });
  held_.push_back(areas);
}

std::shared_ptr<const LibraryAreas> HeldLibraryAreas::current() const {
  std::lock_guard lock(mutex_);
  while (!held_.empty()) {
    if (auto held = held_.back().lock()) return held;
    held_.pop_back();
  }
  return without_parts_;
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
