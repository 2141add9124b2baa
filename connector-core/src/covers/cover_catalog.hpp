#pragma once
// How the cover modules reach the catalogue: short-lived connections of their own, opened per
// call on the engine's database file when it exists.

#include "common/result.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::cover_catalog {

// A read-only connection on the existing catalogue file.
Result<sqlite::Database> open_read();
// A writable connection on the existing catalogue file (never creates one).
Result<sqlite::Database> open_write();

}  // namespace corvane::cover_catalog
