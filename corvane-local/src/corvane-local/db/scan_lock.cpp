#include "corvane-local/db/scan_lock.hpp"

namespace corvane::local::db::scan_lock {
namespace {

const lock_liveness::HeldLock::Kind kKind{
    "scan-lock",
    "stale scan.lock",
    "scan complete — lock released",
    "corvane_local::db::scan_lock",
    "[scan-lock] acquired exclusive scan lock",
    "[scan-lock] released exclusive scan lock",
};

}  // namespace

std::filesystem::path lock_file_path(const std::filesystem::path& db_path) {
  return lock_liveness::sibling_path(db_path, ".scan.lock");
}

Result<DbScanLock> DbScanLock::acquire_exclusive(const std::filesystem::path& db_path,
                                                 std::chrono::milliseconds wait) {
  // A live holder always counts as scanning: nothing to do between attempts.
  auto held = lock_liveness::acquire(kKind, lock_file_path(db_path), wait, [] {});
  if (!held) return std::move(held).error();
  return DbScanLock(std::move(*held));
}

Result<bool> DbScanLock::is_scan_active(const std::filesystem::path& db_path,
                                         const std::function<void()>& while_probing) {
  // An exclusive probe would itself read as a holder to a probe beside it, and a scan asked
  // for while the last scan's follow-ups look at the lock would be refused as busy.
  return lock_liveness::is_held_exclusively_elsewhere(lock_file_path(db_path), while_probing);
}

}  // namespace corvane::local::db::scan_lock
