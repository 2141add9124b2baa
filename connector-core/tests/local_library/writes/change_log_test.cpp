#include "local_library/writes/change_log.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/sqlite/sqlite.hpp"
#include "local_library/engine_handle/connector_tables.hpp"

namespace corvane::local_library::commands {
namespace {

class ChangeLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = sqlite::Database::open(":memory:", sqlite::open_flags::kReadWrite | sqlite::open_flags::kCreate);
    ASSERT_TRUE(opened);
    db_ = std::move(*opened);
    ASSERT_TRUE(db_.exec(R"(
      CREATE TABLE albums (id INTEGER PRIMARY KEY, title TEXT);
      CREATE TABLE artists (id INTEGER PRIMARY KEY, name TEXT);
      CREATE TABLE tracks (id INTEGER PRIMARY KEY, title TEXT);
      CREATE TABLE library_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
    )"));
    ASSERT_TRUE(connector_tables::create_tables(db_));
    ASSERT_TRUE(db_.exec(catalog_change_triggers_sql()));
  }

  void seed_version() { ASSERT_TRUE(db_.exec("INSERT INTO library_meta(key, value) VALUES ('catalog_version', '1')")); }
  std::int64_t max_change() { return db_.query_one<std::int64_t>("SELECT COALESCE(MAX(version), 0) FROM catalog_changes").value_or(-1); }

  sqlite::Database db_;
};

TEST_F(ChangeLogTest, every_row_change_is_logged_by_stable_id_and_moves_the_version) {
  seed_version();
  ASSERT_TRUE(db_.exec("INSERT INTO albums(id, title) VALUES (1, 'A')"));
  ASSERT_TRUE(db_.exec("INSERT INTO stable_ids VALUES ('local:album:00aa', 'album', 1, '00aa', 0)"));
  ASSERT_TRUE(db_.exec("UPDATE albums SET title = 'B' WHERE id = 1"));
  ASSERT_TRUE(db_.exec("INSERT INTO tracks(id, title) VALUES (7, 'T')"));
  ASSERT_TRUE(db_.exec("DELETE FROM stable_ids; DELETE FROM albums WHERE id = 1"));
  auto rows = db_.prepare("SELECT entity_type, stable_id, op FROM catalog_changes ORDER BY version");
  ASSERT_TRUE(rows);
  std::vector<std::string> seen;
  while (rows->step().value_or(false)) {
    seen.push_back(rows->get_text(0) + "|" + rows->get_text(1) + "|" + rows->get_text(2));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"album||insert", "album|local:album:00aa|update", "track||insert",
                                            "album||delete"}));
  EXPECT_EQ(catalog_version(db_).value_or(-1), 4);
}

// After bumps without change rows the next change must land above the version a client holds,
// and the version must never go down.
TEST_F(ChangeLogTest, a_bump_never_lets_the_version_fall_back_nor_hides_the_next_change) {
  seed_version();
  ASSERT_TRUE(db_.exec("INSERT INTO artists(id, name) VALUES (1, 'X')"));
  ASSERT_EQ(catalog_version(db_).value_or(-1), 1);
  EXPECT_EQ(bump_catalog_version(db_).value_or(-1), 2);
  EXPECT_EQ(bump_catalog_version(db_).value_or(-1), 3);
  const std::int64_t held = catalog_version(db_).value_or(-1);
  ASSERT_TRUE(db_.exec("UPDATE artists SET name = 'Y' WHERE id = 1"));
  EXPECT_GT(max_change(), held);
  EXPECT_EQ(catalog_version(db_).value_or(-1), max_change());
  EXPECT_GT(catalog_version(db_).value_or(-1), held);
}

TEST_F(ChangeLogTest, bump_stores_one_on_a_missing_or_unreadable_version) {
  EXPECT_EQ(catalog_version(db_).value_or(-1), 1) << "no row reads as 1";
  ASSERT_TRUE(db_.exec("INSERT INTO library_meta(key, value) VALUES ('catalog_version', 'abc')"));
  auto unreadable = catalog_version(db_);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message, "catalog_version parse failed for 'abc': invalid digit found in string");
  EXPECT_EQ(bump_catalog_version(db_).value_or(-1), 1);
  EXPECT_EQ(db_.query_one<std::string>("SELECT value FROM library_meta WHERE key = 'catalog_version'").value_or(""), "1");
  ASSERT_TRUE(db_.exec("DELETE FROM library_meta"));
  EXPECT_EQ(bump_catalog_version(db_).value_or(-1), 1);
}

TEST_F(ChangeLogTest, version_text_parses_as_a_signed_decimal) {
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"42", 42}, {"+42", 42}, {"-3", -3}, {"", std::nullopt}, {"+-1", std::nullopt}, {"4 ", std::nullopt},
      {"99999999999999999999", std::nullopt}};
  seed_version();
  for (const auto& [text, expected] : cases) {
    ASSERT_TRUE(db_.execute("UPDATE library_meta SET value = ?1 WHERE key = 'catalog_version'", text));
    auto read = catalog_version(db_);
    EXPECT_EQ(read ? std::optional<std::int64_t>(*read) : std::nullopt, expected) << text;
  }
}

TEST_F(ChangeLogTest, trimming_keeps_the_newest_ten_thousand_changes) {
  seed_version();
  ASSERT_TRUE(db_.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
                       "INSERT INTO tracks(id, title) SELECT i, 't' FROM n"));
  ASSERT_TRUE(trim_catalog_changes(db_));
  EXPECT_EQ(db_.query_one<std::int64_t>("SELECT COUNT(*) FROM catalog_changes").value_or(-1), 10000);
  ASSERT_TRUE(db_.exec("INSERT INTO tracks(id, title) VALUES (10001, 't')"));
  ASSERT_TRUE(trim_catalog_changes(db_));
  EXPECT_EQ(db_.query_one<std::int64_t>("SELECT MIN(version) FROM catalog_changes").value_or(-1), 2);
  EXPECT_EQ(db_.query_one<std::int64_t>("SELECT COUNT(*) FROM catalog_changes").value_or(-1), 10000);
}

TEST(DiffItem, serialises_with_alphabetical_keys) {
  const contracts::DiffItem item{"track", "local:track:0123456789abcdef", "update", 9, 1700000000};
  EXPECT_EQ(contracts::to_json(item).dump(),
            R"({"at":1700000000,"entityType":"track","id":"local:track:0123456789abcdef","op":"update","version":9})");
}

}  // namespace
}  // namespace corvane::local_library::commands
