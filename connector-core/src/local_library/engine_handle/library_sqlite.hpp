#pragma once
// The one place where the application's own library code opens the catalogue outside the
// engine's facade: the open mode, the wait for another process's migration, busy timeouts and
// pragmas, and the test that recognises lock contention in an error text.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "common/result.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}

namespace corvane::local_library::library_sqlite {

inline constexpr std::chrono::milliseconds kReadOnlyBusyTimeout{15'000};
inline constexpr std::chrono::milliseconds kWritableBusyTimeout{30'000};

// Opens `corvane-local.sqlite` read-only (after waiting out a peer's migration) or writable.
Result<sqlite::Database> open_library_connection(bool read_only);
Status apply_writable_pragmas(sqlite::Database& db);
Status apply_readonly_pragmas_with_busy_timeout(sqlite::Database& db, std::uint64_t busy_timeout_ms);
// "database is locked" or "sqlite busy", ASCII letters compared without case.
bool is_sqlite_locked_message(std::string_view text);
// The next governed read of `core` verifies the catalogue path again (after a system wake or a
// reset).
void reset_shared_read_connection(local_core_adapter::LocalCoreHandle& core);

}  // namespace corvane::local_library::library_sqlite
