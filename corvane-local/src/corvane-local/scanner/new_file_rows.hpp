#pragma once
// The rows of new files, written a block of many files per statement: a statement per file paid
// the catalogue's per-statement costs (the value lists of the status and kind checks are built on
// every run of a statement) once per file.

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "corvane-local/scanner/file_prep.hpp"

namespace corvane::local::scanner::new_file_rows {

// Inserts one 'present' row per file found by the walk, stamped `now`; returns the new ids in
// the order of `files`. No file may have a row yet, and no two may share a path key or an
// absolute path. The caller owns the transaction.
Result<std::vector<std::int64_t>> insert_file_rows(sqlite::Database& db, std::int64_t folder_id,
                                                   const std::vector<const FilePrep*>& files,
                                                   std::string_view now);

}  // namespace corvane::local::scanner::new_file_rows
