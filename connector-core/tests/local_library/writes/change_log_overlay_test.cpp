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

}  // namespace
}  // namespace corvane::local_core_adapter
