#pragma once
// One scan at a time per catalogue, across both programs.

#include <chrono>
#include <filesystem>
#include <functional>

#include "common/result.hpp"
#include "corvane-local/db/lock_liveness.hpp"

namespace corvane::local::db::scan_lock {

std::filesystem::path lock_file_path(const std::filesystem::path& db_path);

class DbScanLock {
 public:
  static Result<DbScanLock> acquire_exclusive(
      const std::filesystem::path& db_path,
      std::chrono::milliseconds wait = lock_liveness::kWaitDeadline);
  // True while another holder (any process, or another lock object of this one) scans; a look
  // at the lock from elsewhere at the same moment is not one. `while_probing` runs while this
  // look holds the lock file.
  static Result<bool> is_scan_active(const std::filesystem::path& db_path,
                                     const std::function<void()>& while_probing = {});

  const std::filesystem::path& path() const { return held_.path(); }

 private:
  explicit DbScanLock(lock_liveness::HeldLock held) : held_(std::move(held)) {}
  lock_liveness::HeldLock held_;
};

}  // namespace corvane::local::db::scan_lock
