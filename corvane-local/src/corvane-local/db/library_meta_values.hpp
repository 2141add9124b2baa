#pragma once
// Keyed values in library_meta, read and written on a connection the caller already holds.

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::local::library_meta_values {

Result<std::optional<std::string>> read_value(sqlite::Database& db, std::string_view key);
Status upsert_value(sqlite::Database& db, std::string_view key, std::string_view value);
Status delete_value(sqlite::Database& db, std::string_view key);

}  // namespace corvane::local::library_meta_values
