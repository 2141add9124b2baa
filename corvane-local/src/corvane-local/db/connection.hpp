#pragma once
// Opening the catalogue's write and read connections.

#include <filesystem>

#include "common/result.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::local::db {

// Read-write, created when missing, WAL with synchronous NORMAL, foreign keys on, 15 s busy
// timeout, an 8 MB page cache. The folder holding the file is created first.
Result<sqlite::Database> open_connection(const std::filesystem::path& db_path);

// Read-only and query-only on an existing file, foreign keys on, 15 s busy timeout. A file not
// in WAL mode is still opened, with a warning.
Result<sqlite::Database> open_read_connection(const std::filesystem::path& db_path);

// The flags of the write connection, also used for the in-memory stand-in of a read-only engine.
int write_open_flags();

}  // namespace corvane::local::db
