#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "local_core_test_support.hpp"
#include "local_library/library_runtime.hpp"
#include "local_library/library_write_init.hpp"
#include "corvane-local/catalog/model.hpp"
#include "corvane-local/db/migration_lock.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "local_library/startup_windows_album_rekey.hpp"
#include "local_library/local_core_handle.hpp"

namespace corvane::local_core_adapter {
namespace {

using namespace std::chrono_literals;
using local_core_test::LocalCoreTest;
using local_library::catalog_init_gate::GateState;

// The engine's write side answers at once; the overlay itself is not under test here.
class WorkingWriteSide final : public local_library::NoLibraryListener {
 public:
  Status finish_library_write_overlay() override { return Status(); }
  Status ensure_library_write_initialized(local_core_adapter::LocalCoreHandle&) override { return Status(); }
};

local_library::LibraryRuntime working_write_side() {
  return local_library::LibraryRuntime(std::make_shared<WorkingWriteSide>());
}

TEST_F(LocalCoreTest, WarmUpWhoseOverlayFailsOpensTheEngineButNotTheGate) {
  class FailingOverlay final : public local_library::NoLibraryListener {
   public:
    Status finish_library_write_overlay() override { return Status(Error("overlay refused")); }
  };
  const local_library::LibraryRuntime library(std::make_shared<FailingOverlay>());
  warm_local_core_init(local_core_handle());
  EXPECT_TRUE(local_core(local_core_handle()).ok());
  EXPECT_EQ(local_library::catalog_init_gate::state(local_core_handle()), GateState::Pending);
  EXPECT_TRUE(sink().payloads_of("local-core:catalog-ready").empty());
}

TEST_F(LocalCoreTest, WarmUpAnnouncesBrowseReadiness) {
  const local_library::LibraryRuntime library = working_write_side();
  warm_local_core_init(local_core_handle());
  EXPECT_EQ(local_library::catalog_init_gate::state(local_core_handle()), GateState::Ready);
  EXPECT_EQ(sink().payloads_of("local-core:catalog-ready").size(), 1u);
}

// A start that meets the catalogue held by the other program (a write transaction of its own,
// or its migration lock) waits for it and then opens the same catalogue: no failure, no rebuild.
TEST_F(LocalCoreTest, WarmUpWaitsForACatalogueHeldElsewhereAndKeepsIt) {
  using HoldFor = std::function<std::function<void()>()>;  // takes the hold, answers its release
  const std::vector<std::pair<std::string, HoldFor>> holds = {
      {"write transaction",
       [] {
         auto other = std::make_shared<Result<sqlite::Database>>(
             sqlite::Database::open(local_core_db_path().string(), sqlite::open_flags::kReadWrite));
         EXPECT_TRUE(other->ok() && (*other)->exec("BEGIN EXCLUSIVE").ok());
         return std::function<void()>([other] { (void)(*other)->exec("COMMIT"); });
       }},
      {"migration lock",
       [] {
         auto held = std::make_shared<std::optional<Result<local::db::migration_lock::DbMigrationLock>>>(
             local::db::migration_lock::DbMigrationLock::acquire_exclusive(local_core_db_path(), 2s));
         EXPECT_TRUE((*held)->ok());
         return std::function<void()>([held] { held->reset(); });
       }},
  };
  const local_library::LibraryRuntime library = working_write_side();
  {
    auto engine = local_core(local_core_handle());
    ASSERT_TRUE(engine.ok());
    ASSERT_TRUE((*engine)->add_folder(root_).ok());
  }
  for (const auto& [name, hold] : holds) {
    SCOPED_TRACE(name);
    release_catalog_db_handles(local_core_handle());
    local_library::catalog_init_gate::set_and_wake(local_core_handle(), GateState::Pending);
    auto release = hold();
    std::thread releaser([&release] {
      std::this_thread::sleep_for(1s);
      release();
    });
    warm_local_core_init(local_core_handle());
    releaser.join();
    EXPECT_EQ(local_library::catalog_init_gate::state(local_core_handle()), GateState::Ready);
    auto engine = local_core(local_core_handle());
    ASSERT_TRUE(engine.ok()) << engine.error().message;
    EXPECT_FALSE((*engine)->is_read_only());
    auto folders = (*engine)->list_folders();
    ASSERT_TRUE(folders.ok());
    EXPECT_EQ(folders->size(), 1u) << "the catalogue was replaced";
  }
}

TEST_F(LocalCoreTest, RetryReopensAndReportsRecovery) {
  const local_library::LibraryRuntime library = working_write_side();
  auto first = local_core(local_core_handle());
  ASSERT_TRUE(first.ok());
  const auto* before = first->get();
  first = Error("");
  ASSERT_TRUE(retry_local_core_init(local_core_handle()).ok());
  auto again = local_core(local_core_handle());
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again->get(), before);
  const auto recovered = sink().payloads_of("local_core_init_recovered");
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0], R"({"db_path":")" + local_core_db_path().string() + "\"}");
  EXPECT_EQ(local_library::catalog_init_gate::state(local_core_handle()), GateState::Ready);
}

TEST_F(LocalCoreTest, ResetReplacesTheCatalogueWithAnEmptyOne) {
  const local_library::LibraryRuntime library = working_write_side();
  {
    auto engine = local_core(local_core_handle());
    ASSERT_TRUE(engine.ok());
    ASSERT_TRUE((*engine)->add_folder(root_).ok());
  }
  auto reset = reset_local_database(local_core_handle());
  ASSERT_TRUE(reset.ok()) << reset.error().message;
  auto engine = local_core(local_core_handle());
  ASSERT_TRUE(engine.ok());
  auto folders = (*engine)->list_folders();
  ASSERT_TRUE(folders.ok());
  EXPECT_TRUE(folders->empty());
  EXPECT_EQ(sink().payloads_of("local_core_reset_complete").size(), 1u);
}

TEST_F(LocalCoreTest, WriteGateRunsTheOverlayOnceAndAgainAfterAReset) {
  ASSERT_TRUE(local_library::commands::ensure_library_write_initialized(local_core_handle()).ok());
  EXPECT_EQ(local_library::catalog_init_gate::state(local_core_handle()), GateState::Ready);
  auto engine = local_core(local_core_handle());
  ASSERT_TRUE(engine.ok());
  auto has_meta = (*engine)->with_write_connection([](sqlite::Database& db) {
    return db.query_one<std::string>("SELECT value FROM library_meta WHERE key = 'catalog_version'");
  });
  ASSERT_TRUE(has_meta.ok()) << has_meta.error().message;
  EXPECT_EQ(*has_meta, "1");
  local_library::commands::reset_library_write_initialized(local_core_handle());
  EXPECT_EQ(local_library::catalog_init_gate::state(local_core_handle()), GateState::Pending);
  ASSERT_TRUE(local_library::commands::ensure_library_write_initialized(local_core_handle()).ok());
  EXPECT_EQ(sink().payloads_of("local-core:catalog-ready").size(), 2u);
  // A pending upgrade refuses writes with its message.
  local_library::commands::reset_library_write_initialized(local_core_handle());
  ASSERT_TRUE(
      local_library::commands::mark_library_read_degraded(local_core_handle(), "upgrade waits")
          .ok());
  auto refused = local_library::commands::ensure_library_write_initialized(local_core_handle());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "library upgrade pending: upgrade waits");
  local_library::commands::reset_library_write_initialized(local_core_handle());
}

TEST_F(LocalCoreTest, ResetWaitsForNoOneButRefusesWhileAnotherEngineHasTheCatalogue) {
  const local_library::LibraryRuntime library = working_write_side();
  ASSERT_TRUE(local_core(local_core_handle()).ok());
  // A second engine on the same file stands for the other program.
  auto other = local::LocalLibrary::open(build_engine_config(local_core_db_path()));
  ASSERT_TRUE(other.ok()) << other.error().message;
  auto refused = reset_local_database(local_core_handle());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "database reset refused: the catalog is open in another process");
  EXPECT_TRUE(std::filesystem::exists(local_core_db_path()));
}

}  // namespace
}  // namespace corvane::local_core_adapter
