#pragma once
// The catalogue's own clock text, as the engine's statements stamp rows with it.

#include <string>

#include "common/result.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::local::sqlite_now {

// SQLite's "now" as "YYYY-MM-DDTHH:MM:SS.SSSZ", the form of created_at and updated_at.
Result<std::string> now_text(sqlite::Database& db);

}  // namespace corvane::local::sqlite_now
