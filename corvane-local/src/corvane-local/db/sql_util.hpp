#pragma once
// Small helpers for the engine's statements: id lists bound as "?" each, checked row reads.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::local::sql {

// "?, ?, ?" (or joined by `separator`).
std::string placeholders(std::size_t count, std::string_view separator = ",");

// Binds `ids` after the `numbered` numbered parameters of `statement`.
Status bind_ids(sqlite::Statement& statement, int numbered, const std::vector<std::int64_t>& ids);

// Reads column `column` into `out` unless an earlier read failed; keeps the first error.
template <typename T>
void take(const sqlite::Statement& statement, int column, T& out, std::optional<Error>& error) {
  if (error) return;
  auto value = statement.read<T>(column);
  if (!value) {
    error = std::move(value).error();
    return;
  }
  out = std::move(*value);
}

// Steps through every row, reading each with `reader` (Result<Row>(const Statement&)).
template <typename Row, typename Reader>
Result<std::vector<Row>> collect(sqlite::Statement& statement, Reader reader) {
  std::vector<Row> rows;
  while (true) {
    auto has_row = statement.step();
    if (!has_row) return std::move(has_row).error();
    if (!*has_row) return rows;
    auto row = reader(statement);
    if (!row) return std::move(row).error();
    rows.push_back(std::move(*row));
  }
}

}  // namespace corvane::local::sql
