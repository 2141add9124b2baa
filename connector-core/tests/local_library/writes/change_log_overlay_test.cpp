#include <gtest/gtest.h>

#include "local_library/engine_handle/library_write_init.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/local_core_test_support.hpp"
#include "local_library/writes/change_log.hpp"

namespace corvane::local_core_adapter {
namespace {

using local_core_test::LocalCoreTest;

TEST_F(LocalCoreTest, TheWriteOverlayLaysTheChangeTriggersOnTheEngineTables) {
  ASSERT_TRUE(local_library::commands::ensure_library_write_initialized(core()).ok());
  auto engine = local_core(core());
  ASSERT_TRUE(engine.ok());
  auto logged = (*engine)->with_write_connection([](sqlite::Database& db) -> Result<std::int64_t> {
    auto triggers = db.query_one<std::int64_t>(
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'trg_local_%'");
    if (!triggers) return std::move(triggers).error();
    if (*triggers != 9) return Error("triggers: " + std::to_string(*triggers));
    if (auto added = db.execute("INSERT INTO artists(name, sort_name) VALUES ('Band', 'band')"); !added) {
      return std::move(added).error();
    }
    if (auto added = db.execute("UPDATE artists SET sort_name = 'the band'"); !added) return std::move(added).error();
    auto version = local_library::commands::catalog_version(db);
    if (!version) return std::move(version).error();
    auto newest = db.query_one<std::int64_t>("SELECT MAX(version) FROM catalog_changes WHERE entity_type = 'artist'");
    if (!newest) return std::move(newest).error();
    if (*newest != *version) return Error("version " + std::to_string(*version) + " behind change " + std::to_string(*newest));
    return db.query_one<std::int64_t>("SELECT COUNT(*) FROM catalog_changes WHERE entity_type = 'artist'");
  });
  ASSERT_TRUE(logged.ok()) << logged.error().message;
  EXPECT_EQ(*logged, 2) << "the insert and the update";
  local_library::commands::reset_library_write_initialized(core());
}

// A catalogue laid by an earlier version carries a second index of the stable ids' entity and
// row: the overlay drops it, and the lookups by entity and row use the unique constraint's index.
TEST_F(LocalCoreTest, TheWriteOverlayDropsTheStableIdIndexTheUniqueConstraintDuplicates) {
  ASSERT_TRUE(local_library::commands::ensure_library_write_initialized(core()).ok());
  auto engine = local_core(core());
  ASSERT_TRUE(engine.ok());
  const auto lookup_indexes = [&]() {
    return (*engine)->with_write_connection([](sqlite::Database& db) -> Result<std::string> {
      return db.query_one<std::string>(
          "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master WHERE type = 'index' "
          "AND tbl_name = 'stable_ids' ORDER BY name)");
    });
  };
  auto laid_before = (*engine)->with_write_connection([](sqlite::Database& db) -> Status {
    return db.exec("CREATE INDEX idx_stable_ids_lookup ON stable_ids(entity_type, row_id)");
  });
  ASSERT_TRUE(laid_before.ok()) << laid_before.error().message;
  ASSERT_EQ(lookup_indexes().value_or(""),
            "idx_stable_ids_lookup sqlite_autoindex_stable_ids_1 sqlite_autoindex_stable_ids_2");

  local_library::commands::reset_library_write_initialized(core());
  ASSERT_TRUE(local_library::commands::ensure_library_write_initialized(core()).ok());
  EXPECT_EQ(lookup_indexes().value_or(""), "sqlite_autoindex_stable_ids_1 sqlite_autoindex_stable_ids_2");
  auto used = (*engine)->with_write_connection([](sqlite::Database& db) -> Result<std::string> {
    auto statement = db.prepare("EXPLAIN QUERY PLAN SELECT stable_id FROM stable_ids WHERE entity_type = 'track' AND row_id = 1");
    if (!statement) return std::move(statement).error();
    std::string details;
    while (true) {
      auto row = statement->step();
      if (!row) return std::move(row).error();
      if (!*row) return details;
      details += statement->get<std::string>(3);
    }
  });
  ASSERT_TRUE(used.ok()) << used.error().message;
  EXPECT_NE(used->find("sqlite_autoindex_stable_ids_2"), std::string::npos) << *used;
  local_library::commands::reset_library_write_initialized(core());
}

}  // namespace
}  // namespace corvane::local_core_adapter
