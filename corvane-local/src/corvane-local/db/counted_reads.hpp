#pragma once
// Reads of one number, or of one id column, as the catalogue's counts and edits run them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "corvane-local/db/sql_util.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::local::sql {

// The first column of the first row, which must be an integer; fails with "Query returned no
// rows" when there is none.
template <typename... Args>
Result<std::int64_t> count_rows(sqlite::Database& db, std::string_view sql_text, const Args&... args) {
  auto statement = db.prepare(sql_text);
  if (!statement) return std::move(statement).error();
  if (auto bound = statement->bind_all(args...); !bound) return std::move(bound).error();
  auto has_row = statement->step();
  if (!has_row) return std::move(has_row).error();
  if (!*has_row) return Error(std::string(sqlite::kNoRowsText));
  return statement->read<std::int64_t>(0);
}

// What a failed id list says before the database's own text: while preparing, or while binding
// and stepping. The caller names the list, so its errors read as its own.
struct IdListFailureTexts {
  std::string_view prepare;
  std::string_view query;
};

// The integer first column of every row, in the order the statement gives them.
template <typename... Args>
Result<std::vector<std::int64_t>> query_ids(sqlite::Database& db, std::string_view sql_text,
                                            const IdListFailureTexts& failure, const Args&... args) {
  auto statement = db.prepare(sql_text);
  if (!statement) return Error(std::string(failure.prepare) + statement.error().message);
  if (auto bound = statement->bind_all(args...); !bound) {
    return Error(std::string(failure.query) + bound.error().message);
  }
  auto ids = collect<std::int64_t>(*statement, [](const sqlite::Statement& s) { return s.read<std::int64_t>(0); });
  if (!ids) return Error(std::string(failure.query) + ids.error().message);
  return ids;
}

}  // namespace corvane::local::sql
