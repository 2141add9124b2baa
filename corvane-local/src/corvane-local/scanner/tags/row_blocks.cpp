#include "corvane-local/scanner/tags/row_blocks.hpp"

#include <limits>
#include <numeric>
#include <utility>

namespace corvane::local::scanner::tags {

RowBlocks::RowBlocks(std::string_view head, std::string_view row, int values_per_row, std::string_view tail)
    : values_per_row_(values_per_row) {
  for (std::size_t k = 0; k < kSizes; ++k) {
    std::string text(head);
    text += " VALUES ";
    for (std::size_t i = 0; i < (std::size_t{1} << k); ++i) {
      if (i != 0) text += ", ";
      text += row;
    }
    if (!tail.empty()) {
      text += ' ';
      text += tail;
    }
    texts_[k] = std::move(text);
  }
}

Status RowBlocks::write(sqlite::Database& db, std::size_t rows, const BindRow& bind, const ReadRow& read) const {
  std::size_t next = 0;
  for (std::size_t exponent = kSizes; exponent-- > 0;) {
    const std::size_t block = std::size_t{1} << exponent;
    while (rows - next >= block) {
      auto statement = db.prepare(texts_[exponent]);
      if (!statement) return std::move(statement).error();
      for (std::size_t i = 0; i < block; ++i) {
        if (auto bound = bind(*statement, static_cast<int>(i) * values_per_row_ + 1, next + i); !bound) return bound;
      }
      for (;;) {
        auto has_row = statement->step();
        if (!has_row) return std::move(has_row).error();
        if (!*has_row) break;
        if (read) read(*statement);
      }
      next += block;
    }
  }
  return {};
}

Result<std::vector<std::int64_t>> next_row_ids(sqlite::Database& db, std::string_view table, std::size_t rows) {
  auto largest = db.query_one<std::int64_t>("SELECT COALESCE(MAX(id), 0) FROM " + std::string(table));
  if (!largest) return std::move(largest).error();
  if (*largest > std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(rows)) {
    return Error("no ids left in " + std::string(table));
  }
  std::vector<std::int64_t> ids(rows);
  std::iota(ids.begin(), ids.end(), *largest + 1);
  return ids;
}

}  // namespace corvane::local::scanner::tags
