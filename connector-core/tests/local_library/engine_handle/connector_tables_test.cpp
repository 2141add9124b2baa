#include "local_library/engine_handle/connector_tables.hpp"

#include <cstdint>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "lib/sqlite/sqlite.hpp"

namespace corvane::local_library::connector_tables {
namespace {

constexpr const char* kEngineTables = R"(
  CREATE TABLE albums (id INTEGER PRIMARY KEY, title TEXT);
  CREATE TABLE artists (id INTEGER PRIMARY KEY, name TEXT);
  CREATE TABLE tracks (id INTEGER PRIMARY KEY, title TEXT);
)";

class ConnectorTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = sqlite::Database::open(":memory:", sqlite::open_flags::kReadWrite | sqlite::open_flags::kCreate);
    ASSERT_TRUE(opened);
    db_ = std::move(*opened);
  }

  // Every schema object with its statement, one line each, in name order.
  std::string schema() {
    auto rows = db_.prepare("SELECT type, name, COALESCE(sql, '') FROM sqlite_master ORDER BY name");
    EXPECT_TRUE(rows);
    std::string out;
    while (rows && rows->step().value_or(false)) {
      auto [type, name, sql] = *rows->read_all<std::string, std::string, std::string>();
      out += type + " " + name + ": " + sql + "\n";
    }
    return out;
  }
  std::set<std::string> tables() {
    auto rows = db_.prepare("SELECT name FROM sqlite_master WHERE type = 'table'");
    EXPECT_TRUE(rows);
    std::set<std::string> out;
    while (rows && rows->step().value_or(false)) out.insert(std::get<0>(*rows->read_all<std::string>()));
    return out;
  }
  std::int64_t count(const std::string& sql) { return db_.query_one<std::int64_t>(sql).value_or(-1); }
  std::int64_t triggers() { return count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'"); }

  sqlite::Database db_;
};

TEST_F(ConnectorTablesTest, a_catalogue_laid_before_is_laid_again_without_a_change_to_its_schema_or_rows) {
  ASSERT_TRUE(db_.exec(kEngineTables));
  ASSERT_TRUE(lay_and_migrate(db_));
  for (const char* own : {"stable_ids", "stable_id_aliases", "legacy_id_map", "catalog_changes", "local_library_health"}) {
    EXPECT_TRUE(tables().contains(own)) << own;
  }
  ASSERT_TRUE(db_.exec("UPDATE local_library_health SET status = 'ok', message = 'checked' WHERE id = 1;"
                       "INSERT INTO albums(id, title) VALUES (1, 'A');"
                       "INSERT INTO stable_ids VALUES ('local:album:00aa', 'album', 1, '00aa', 0);"
                       "UPDATE albums SET title = 'B' WHERE id = 1;"));
  const std::string laid = schema();
  const std::int64_t changes = count("SELECT COUNT(*) FROM catalog_changes");
  const std::int64_t version = count("SELECT CAST(value AS INTEGER) FROM library_meta WHERE key = 'catalog_version'");
  ASSERT_GT(changes, 0) << "the triggers log the album's change";

  ASSERT_TRUE(lay_and_migrate(db_));
  EXPECT_EQ(schema(), laid);
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_library_health WHERE status = 'ok' AND message = 'checked'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM stable_ids"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM catalog_changes"), changes);
  EXPECT_EQ(count("SELECT CAST(value AS INTEGER) FROM library_meta WHERE key = 'catalog_version'"), version);
}

TEST_F(ConnectorTablesTest, the_change_triggers_wait_for_the_engine_tables_and_a_later_run_lays_them) {
  ASSERT_TRUE(lay_and_migrate(db_));
  EXPECT_TRUE(tables().contains("catalog_changes"));
  EXPECT_EQ(triggers(), 0);

  ASSERT_TRUE(db_.exec(kEngineTables));
  ASSERT_TRUE(lay_and_migrate(db_));
  EXPECT_EQ(triggers(), 9);
  EXPECT_TRUE(assert_enrichment_write_schema(db_)) << "the added columns are there";
}

}  // namespace
}  // namespace corvane::local_library::connector_tables
