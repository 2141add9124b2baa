#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "corvane-local/scanner/tags/row_blocks.hpp"

namespace corvane::local::scanner::tags {
namespace {

sqlite::Database open_table() {
  auto db = sqlite::Database::open(":memory:", sqlite::open_flags::kReadWrite | sqlite::open_flags::kCreate);
  EXPECT_TRUE(db);
  EXPECT_TRUE(db->exec("CREATE TABLE rows(id INTEGER PRIMARY KEY, name TEXT NOT NULL)"));
  return std::move(*db);
}

// The ids given in advance are the ones SQLite gives rows inserted without one, whatever rows
// were deleted before, and across the blocks of one write.
TEST(NextRowIds, FollowTheIdsSqliteWouldGive) {
  sqlite::Database db = open_table();
  const RowBlocks blocks("INSERT INTO rows(id, name)", "(?, ?)", 2, "");
  for (const std::size_t rows : {3u, 200u, 1u}) {
    auto ids = next_row_ids(db, "rows", rows);
    ASSERT_TRUE(ids);
    ASSERT_TRUE(blocks.write(db, rows, [&](sqlite::Statement& statement, int first, std::size_t index) {
      return bind_values(statement, first, (*ids)[index], std::string("given"));
    }));
    ASSERT_TRUE(db.exec("INSERT INTO rows(name) VALUES ('chosen')"));
    EXPECT_EQ(*db.query_one<std::int64_t>("SELECT id FROM rows WHERE name = 'chosen'"), ids->back() + 1);
    ASSERT_TRUE(db.exec("DELETE FROM rows WHERE name = 'chosen'"));
  }
  EXPECT_EQ(*db.query_one<std::int64_t>("SELECT COUNT(*) FROM rows"), 204);
  EXPECT_EQ(*db.query_one<std::int64_t>("SELECT MAX(id) FROM rows"), 204);
}

// Past the largest id SQLite picks ids at random: none are given in advance then.
TEST(NextRowIds, FailWhenTheyWouldPassTheLargestId) {
  sqlite::Database db = open_table();
  const std::int64_t largest = std::numeric_limits<std::int64_t>::max();
  ASSERT_TRUE(db.execute("INSERT INTO rows(id, name) VALUES (?1, 'last but one')", largest - 1));
  auto one = next_row_ids(db, "rows", 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, std::vector<std::int64_t>{largest});
  auto two = next_row_ids(db, "rows", 2);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message, "no ids left in rows");
}

}  // namespace
}  // namespace corvane::local::scanner::tags
