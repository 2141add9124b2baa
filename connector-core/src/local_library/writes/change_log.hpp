#pragma once
// The catalogue's change log and version: triggers on the album, artist and track tables log
// every row change by stable id into "catalog_changes", and the "catalog_version" key of
// "library_meta" follows the newest change. The version never falls back: a bump without a
// change row also moves the change numbering past it, so the next change still lands above
// the version a client already holds.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"

namespace corvane::sqlite {
class Database;
}

namespace corvane::local_library {

namespace contracts {

struct DiffItem {
  std::string entity_type;
  std::string id;
  std::string op;
  std::int64_t version = 0;
  std::int64_t at = 0;
};

// {"at", "entityType", "id", "op", "version"} in that (alphabetical) order.
nlohmann::json to_json(const DiffItem& item);

}  // namespace contracts

namespace commands {

inline constexpr std::int64_t kCatalogChangesKept = 10'000;

// The nine change triggers (CREATE TRIGGER IF NOT EXISTS), laid by the write overlay once the
// engine's albums, artists and tracks tables exist.
std::string_view catalog_change_triggers_sql();

// The stored version; 1 when none is stored. Fails with "catalog_version read failed: ..." or
// "catalog_version parse failed for '<text>': ...".
Result<std::int64_t> catalog_version(sqlite::Database& db);
// Raises the version by one above both the stored version and the newest change; writes no
// change row. Returns the new version.
Result<std::int64_t> bump_catalog_version(sqlite::Database& db);
// Keeps the newest kCatalogChangesKept change rows.
Status trim_catalog_changes(sqlite::Database& db);

}  // namespace commands
}  // namespace corvane::local_library
