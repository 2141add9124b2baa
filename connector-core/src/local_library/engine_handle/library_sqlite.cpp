#include "local_library/engine_handle/library_sqlite.hpp"

#include <string>

#include "common/ascii.hpp"
#include "corvane-local/db/migration_lock.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/reads/read_governance.hpp"

namespace corvane::local_library::library_sqlite {
namespace {

constexpr int kReadOnlyFlags = sqlite::open_flags::kReadOnly | sqlite::open_flags::kUri;
constexpr int kWritableFlags = sqlite::open_flags::kReadWrite | sqlite::open_flags::kCreate | sqlite::open_flags::kUri;

Status prefixed(Status status, std::string_view prefix) {
  if (status) return status;
  return Error(std::string(prefix) + status.error().message);
}

}  // namespace

Result<sqlite::Database> open_library_connection(bool read_only) {
  const auto path = local_core_adapter::local_core_db_path();
  // The migration lock is an flock, so a dead holder's lock is gone with it; a live holder whose
  // migration no longer beats is asked to stop before either kind of open.
  (void)local::db::migration_lock::request_abort_of_hung_holder(path);
  if (read_only) {
    if (auto waited = local::db::migration_lock::DbMigrationLock::wait_for_peer_migrations(path); !waited) {
      return Error("waiting for peer library migration: " + waited.error().message);
    }
  }
  auto opened = sqlite::Database::open(path.string(), read_only ? kReadOnlyFlags : kWritableFlags);
  if (!opened) return Error("failed to open " + path.string() + ": " + opened.error().message);
  Status applied = read_only
                       ? apply_readonly_pragmas_with_busy_timeout(*opened, static_cast<std::uint64_t>(kReadOnlyBusyTimeout.count()))
                       : apply_writable_pragmas(*opened);
  if (!applied) {
    opened->close();
    return std::move(applied).error();
  }
  return opened;
}

Status apply_writable_pragmas(sqlite::Database& db) {
  if (auto set = prefixed(db.set_busy_timeout(kWritableBusyTimeout), "sqlite busy_timeout failed: "); !set) return set;
  return prefixed(db.exec("PRAGMA journal_mode=WAL;PRAGMA synchronous=NORMAL;PRAGMA foreign_keys=ON;"
                          "PRAGMA wal_autocheckpoint=200;"),
                  "sqlite pragmas failed: ");
}

Status apply_readonly_pragmas_with_busy_timeout(sqlite::Database& db, std::uint64_t busy_timeout_ms) {
  if (auto set = prefixed(db.set_busy_timeout(std::chrono::milliseconds(busy_timeout_ms)), "sqlite busy_timeout failed: ");
      !set) {
    return set;
  }
  return prefixed(db.set_query_only(true), "sqlite query_only failed: ");
}

bool is_sqlite_locked_message(std::string_view text) {
  const std::string lowered = ascii::lower(text);
  return lowered.find("database is locked") != std::string::npos || lowered.find("sqlite busy") != std::string::npos;
}

void reset_shared_read_connection(local_core_adapter::LocalCoreHandle& core) { read_governance::reset_read_pool(core); }

}  // namespace corvane::local_library::library_sqlite
