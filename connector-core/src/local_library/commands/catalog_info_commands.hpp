#pragma once
// The catalogue's version and change diff for the web view's incremental refresh, the feature
// flags of this build, and the library health answer. Each body is blocking (the command
// layer runs it on the blocking pool) and writes no command log lines of its own.

#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"

namespace corvane::sqlite {
class Database;
}

namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}

namespace corvane::local_library::commands {

// {"version": n}; while a scan writes to the live catalogue, the held snapshot's answer.
Result<nlohmann::json> local_library_get_version(local_core_adapter::LocalCoreHandle& core);

// The diff read on one connection: a full resync without `since_version` or when the oldest
// kept change lies above it; otherwise the changes after it sorted into added, updated and
// removed.
Result<nlohmann::json> read_catalog_diff(sqlite::Database& db, std::optional<std::int64_t> since_version);
// Trims the change log to its newest entries through a writable connection, then runs the
// diff read through the read gate on a governed connection.
Result<nlohmann::json> local_library_get_diff(local_core_adapter::LocalCoreHandle& core,
                                              std::optional<std::int64_t> since_version);

// The eight feature flags, all true; never fails and reads nothing.
nlohmann::json local_library_get_capabilities();

// The stored health verdict with the album, empty-source, back-off and verification figures,
// or the upgrade-pending answer while a catalogue upgrade waits (no connection opened then).
Result<nlohmann::json> local_library_get_health_status(local_core_adapter::LocalCoreHandle& core);

}  // namespace corvane::local_library::commands
