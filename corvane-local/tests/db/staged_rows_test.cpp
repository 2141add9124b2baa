#include "corvane-local/db/staged_rows.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvane::local::sql {
namespace {

Result<std::int64_t> read_integer(const sqlite::Statement& statement) { return statement.read<std::int64_t>(0); }

// A failure names the stage it happened in, and the rows read before a bad one are kept.
TEST(StagedRows, a_failed_read_names_its_stage_and_keeps_the_rows_before_it) {
  auto db = sqlite::Database::open(":memory:", sqlite::open_flags::kReadWrite | sqlite::open_flags::kCreate);
  ASSERT_TRUE(db.ok()) << db.error().message;
  ASSERT_TRUE(db->exec("CREATE TABLE numbers (id INTEGER PRIMARY KEY, value);"
                       "INSERT INTO numbers (id, value) VALUES (1, 10), (2, 20), (3, 'thirty'), (4, 40);")
                  .ok());
  const auto bind_limit = [](sqlite::Statement& statement) { return statement.bind_all(std::int64_t{9}); };

  struct Case {
    std::string_view name;
    std::string_view sql;
    std::optional<RowStage> stage;
    std::size_t rows_before;
  };
  const Case cases[] = {
      {"a statement that does not compile", "SELECT value FROM no_such_table LIMIT ?1", RowStage::prepare, 0},
      {"a parameter count that does not match", "SELECT value FROM numbers", RowStage::bind, 0},
      {"a row of the wrong type", "SELECT value FROM numbers ORDER BY id LIMIT ?1", RowStage::read, 2},
      {"only good rows", "SELECT value FROM numbers WHERE id != 3 ORDER BY id LIMIT ?1", std::nullopt, 3},
  };
  for (const Case& c : cases) {
    const auto read = read_staged_rows<std::int64_t>(*db, c.sql, bind_limit, read_integer);
    EXPECT_EQ(read.rows.size(), c.rows_before) << c.name;
    ASSERT_EQ(read.failure.has_value(), c.stage.has_value()) << c.name;
    if (c.stage) {
      EXPECT_EQ(read.failure->stage, *c.stage) << c.name;
    }
  }
}

}  // namespace
}  // namespace corvane::local::sql
