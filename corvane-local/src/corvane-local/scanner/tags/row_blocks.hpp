#pragma once
// Rows written a block per statement: "<head> VALUES (row), (row), ... <tail>" in blocks of
// 128, 64, ... 1 rows, so a batch of any size takes few statements and each text is compiled
// once per connection. Rows go in their given order, so ids taken from an integer key follow it.

#include <array>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::local::scanner::tags {

class RowBlocks {
 public:
  static constexpr std::size_t kSizes = 8;

  // `row` is one row's "(?, ?, ...)" with `values_per_row` parameters.
  RowBlocks(std::string_view head, std::string_view row, int values_per_row, std::string_view tail);

  // Binds row `index` from parameter `first` on.
  using BindRow = std::function<Status(sqlite::Statement&, int first, std::size_t index)>;
  // Called for every row a statement returns (a RETURNING tail).
  using ReadRow = std::function<void(const sqlite::Statement&)>;

  Status write(sqlite::Database& db, std::size_t rows, const BindRow& bind, const ReadRow& read = {}) const;

 private:
  std::array<std::string, kSizes> texts_;
  int values_per_row_ = 0;
};

// The ids the next `rows` rows of `table` (keyed by an integer "id") get when inserted without
// one, in order: one past the largest, then row after row. Given explicitly, they spare an
// insert its RETURNING clause, which keeps every returned row in a table of its own until the
// statement ends. Fails when they would pass the largest id, where SQLite picks ids at random.
// The caller holds the write transaction, so no other writer takes them in between.
Result<std::vector<std::int64_t>> next_row_ids(sqlite::Database& db, std::string_view table, std::size_t rows);

// Binds `values` in order from parameter `first` on; stops at the first failure.
template <typename... Values>
Status bind_values(sqlite::Statement& statement, int first, const Values&... values) {
  Status status;
  int index = first;
  ((status = status.ok() ? statement.bind(index, values) : status, ++index), ...);
  return status;
}

}  // namespace corvane::local::scanner::tags
