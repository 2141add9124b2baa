#pragma once
// A read of rows that says where it stopped (compiling, binding, stepping or reading a row), for
// callers whose error texts name the stage.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::local::sql {

enum class RowStage { prepare, bind, step, read };

struct RowFailure {
  RowStage stage = RowStage::prepare;
  Error error;
};

// The text a caller puts before the error of each stage.
struct StageTexts {
  std::string_view prepare, bind, step, read;
};

inline std::string failure_text(const RowFailure& failure, const StageTexts& texts) {
  std::string_view before = texts.read;
  if (failure.stage == RowStage::prepare) before = texts.prepare;
  if (failure.stage == RowStage::bind) before = texts.bind;
  if (failure.stage == RowStage::step) before = texts.step;
  return std::string(before) + failure.error.message;
}

template <typename Row>
struct StagedRows {
  std::vector<Row> rows;
  std::optional<RowFailure> failure;  // set when the read stopped early; `rows` then holds what came before
};

// Prepares `sql`, binds with `bind` (Status(Statement&)) and reads every row with `reader`
// (Result<Row>(const Statement&)).
template <typename Row, typename Bind, typename Reader>
StagedRows<Row> read_staged_rows(sqlite::Database& db, std::string_view sql, Bind bind, Reader reader) {
  StagedRows<Row> out;
  auto statement = db.prepare(sql);
  if (!statement) {
    out.failure = RowFailure{RowStage::prepare, std::move(statement).error()};
    return out;
  }
  if (auto bound = bind(*statement); !bound) {
    out.failure = RowFailure{RowStage::bind, std::move(bound).error()};
    return out;
  }
  while (true) {
    auto has_row = statement->step();
    if (!has_row) {
      out.failure = RowFailure{RowStage::step, std::move(has_row).error()};
      return out;
    }
    if (!*has_row) return out;
    auto row = reader(*statement);
    if (!row) {
      out.failure = RowFailure{RowStage::read, std::move(row).error()};
      return out;
    }
    out.rows.push_back(std::move(*row));
  }
}

}  // namespace corvane::local::sql
