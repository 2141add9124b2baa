#pragma once
// One migrating process at a time per catalogue.

#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>

#include "common/result.hpp"
#include "corvane-local/db/lock_liveness.hpp"

namespace corvane::local::db::migration_lock {

std::filesystem::path lock_file_path(const std::filesystem::path& db_path);

class DbMigrationLock {
 public:
  // Waits (polling every 50 ms) until this process holds the lock, at most `wait`.
  static Result<DbMigrationLock> acquire_exclusive(
      const std::filesystem::path& db_path,
      std::chrono::milliseconds wait = lock_liveness::kWaitDeadline);
  // Whether another holder (any process, or another lock object of this one) keeps the lock.
  // Another look at the lock is no holder. `while_probing` runs while this look is in flight.
  static Result<bool> is_peer_migrating(const std::filesystem::path& db_path,
                                        const std::function<void()>& while_probing = {});
  // Returns once no other holder keeps the lock, or fails after `wait` or once `stop` is asked.
  static Status wait_for_peer_migrations(
      const std::filesystem::path& db_path,
      std::chrono::milliseconds wait = lock_liveness::kWaitDeadline, std::stop_token stop = {});

  const std::filesystem::path& path() const { return held_.path(); }

 private:
  explicit DbMigrationLock(lock_liveness::HeldLock held) : held_(std::move(held)) {}
  lock_liveness::HeldLock held_;
};

// A live holder whose in-progress run shows no heartbeat for 600 s is wedged: its run is
// marked aborted, which makes it stop before its next migration and let go of the lock. The
// lock itself is never taken from a live holder. True when the abort was requested now.
bool request_abort_of_hung_holder(const std::filesystem::path& db_path);

}  // namespace corvane::local::db::migration_lock
