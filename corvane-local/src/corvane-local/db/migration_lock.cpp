#include "corvane-local/db/migration_lock.hpp"

#include <thread>

#include "corvane-local/db/migration_state.hpp"
#include "common/tracing.hpp"

namespace corvane::local::db::migration_lock {
namespace {

constexpr std::string_view kHungReason = "migration heartbeat stale — holder alive but wedged";

const lock_liveness::HeldLock::Kind kKind{
    "migrate-lock",
    "stale migrate.lock",
    "migration lock released",
    "corvane_local::db::migration_lock",
    "[migrate-lock] acquired exclusive migration lock",
    "[migrate-lock] released exclusive migration lock",
};

}  // namespace

std::filesystem::path lock_file_path(const std::filesystem::path& db_path) {
  return lock_liveness::sibling_path(db_path, ".migrate.lock");
}

bool request_abort_of_hung_holder(const std::filesystem::path& db_path) {
  const auto path = lock_file_path(db_path);
  const auto holder = lock_liveness::read_lock_holder_pid(path);
  if (!holder || !lock_liveness::is_pid_alive(*holder)) return false;
  auto state = migration_state::read_state(db_path);
  if (!state || state->status != migration_state::MigrationRunStatus::InProgress) return false;
  if (migration_state::heartbeat_is_fresh(state->heartbeat_at)) return false;
  migration_state::mark_aborted(db_path, kHungReason);
  lock_liveness::emit_lock_beacon(kKind.lock, "abort_requested", path, kHungReason, holder,
                                  std::nullopt);
  return true;
}

Result<DbMigrationLock> DbMigrationLock::acquire_exclusive(const std::filesystem::path& db_path,
                                                           std::chrono::milliseconds wait) {
  auto held = lock_liveness::acquire(kKind, lock_file_path(db_path), wait,
                                     [&] { request_abort_of_hung_holder(db_path); });
  if (!held) return std::move(held).error();
  return DbMigrationLock(std::move(*held));
}

Result<bool> DbMigrationLock::is_peer_migrating(const std::filesystem::path& db_path,
                                                const std::function<void()>& while_probing) {
  // A holder takes the flock exclusively; a look only shares it, so two looks at once (a read
  // pool opening beside a rebuild's check) never take each other for a migration.
  auto held = lock_liveness::is_held_exclusively_elsewhere(lock_file_path(db_path), while_probing);
  if (held && *held) request_abort_of_hung_holder(db_path);
  return held;
}

Status DbMigrationLock::wait_for_peer_migrations(const std::filesystem::path& db_path,
                                                 std::chrono::milliseconds wait, std::stop_token stop) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto held = lock_liveness::is_held_exclusively_elsewhere(lock_file_path(db_path));
    if (!held) return std::move(held).error();
    if (!*held) return {};
    if (stop.stop_requested()) return Error("stopped while waiting for the migrate-lock");
    if (std::chrono::steady_clock::now() >= deadline) {
      return Error("migrate-lock held by process " +
                       tracing::optional_text(lock_liveness::read_lock_holder_pid(lock_file_path(db_path))) +
                       ": Resource temporarily unavailable",
                   "would_block");
    }
    request_abort_of_hung_holder(db_path);
    std::this_thread::sleep_for(lock_liveness::kPollInterval);
  }
}

}  // namespace corvane::local::db::migration_lock
