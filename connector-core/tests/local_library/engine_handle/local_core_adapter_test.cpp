#include "local_library/engine_handle/local_core_adapter.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/local_core_test_support.hpp"

namespace corvane::local_core_adapter {
namespace {

namespace fs = std::filesystem;
using local_core_test::LocalCoreTest;
using local_library::catalog_init_gate::GateState;

void write_bytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST_F(LocalCoreTest, FirstUseOpensTheCatalogueAndLaterCallsShareIt) {
  auto first = local_core(core());
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_FALSE((*first)->is_read_only());
  EXPECT_TRUE(fs::exists(data_dir() / "local-core" / "corvane-local.sqlite"));
  auto second = local_core(core());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(local_core_init_failed_message(core()), std::nullopt);
  release_catalog_db_handles(core());
  // Released with the gate never opened: nothing to report.
  EXPECT_EQ(local_core_init_failed_message(core()), std::nullopt);
  local_library::catalog_init_gate::set_quietly(core(), GateState::Ready);
  EXPECT_EQ(local_core_init_failed_message(core()), "engine never initialized — Reset available");
}

TEST_F(LocalCoreTest, FailedStartIsStickyAndReportedOnce) {
  write_bytes(data_dir() / "local-core", "a file where the engine folder belongs");
  auto first = local_core(core());
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(first.error().message.starts_with("failed to create local-core root ")) << first.error().message;
  auto second = local_core(core());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message, first.error().message);
  const auto reported = sink().payloads_of("local_core_init_failed");
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0], failure_json({first.error().message, local_core_db_path().string(), true}));
  EXPECT_TRUE(reported[0].starts_with(R"({"error":)"));
  EXPECT_EQ(local_core_init_failed_message(core()), first.error().message);
  // The start-up variant settles the gate so that waiting readers are released.
  EXPECT_FALSE(init_local_core_for_startup(core()).ok());
}

TEST_F(LocalCoreTest, StartupVariantLeavesTheGateToTheBrowseReadySignal) {
  auto started = init_local_core_for_startup(core());
  ASSERT_TRUE(started.ok()) << started.error().message;
  EXPECT_FALSE(started->has_value());
  EXPECT_EQ(local_library::catalog_init_gate::state(core()), GateState::Pending);
  signal_catalog_browse_ready(core());
  EXPECT_EQ(local_library::catalog_init_gate::state(core()), GateState::Ready);
  EXPECT_EQ(sink().payloads_of("local-core:catalog-ready"), std::vector<std::string>{"{}"});
  release_catalog_db_handles(core());
  EXPECT_EQ(local_library::catalog_init_gate::state(core()), GateState::Pending);
}

TEST_F(LocalCoreTest, AHandleOfItsOwnOpensSignalsAndReleasesOnlyItsOwnEngine) {
  const auto holds = [](LocalCoreHandle& core, auto alternative) {
    auto locked = lock_local_core_state(core);
    return locked.ok() && std::holds_alternative<decltype(alternative)>(**locked);
  };
  LocalCoreHandle own;
  {
    auto opened = local_core(own);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
  }
  EXPECT_TRUE(holds(own, Ready{}));
  EXPECT_TRUE(holds(core(), NotInitialized{})) << "the fixture's handle opened nothing";
  signal_catalog_browse_ready(own);
  EXPECT_EQ(local_library::catalog_init_gate::state(own), GateState::Ready);
  EXPECT_EQ(local_library::catalog_init_gate::state(core()), GateState::Pending);
  release_catalog_db_handles(own);
  EXPECT_TRUE(holds(own, NotInitialized{}));
  EXPECT_EQ(local_library::catalog_init_gate::state(own), GateState::Pending);
}

TEST_F(LocalCoreTest, LegacyFolderIsCopiedOnceAndNeverModified) {
  const fs::path legacy = root_ / "audio.Corvane.CorvaneLocalCore";
  const fs::path root = root_ / "data" / "local-core";
  write_bytes(legacy / "corvane-local.sqlite", "legacy catalogue");
  write_bytes(legacy / "corvane-local.sqlite-wal", "legacy log");
  write_bytes(legacy / "artwork" / "a.jpg", "art");
  write_bytes(legacy / "extra" / "nested.txt", "n");
  // A zero-length canonical catalogue does not count as present.
  write_bytes(root / "corvane-local.sqlite", "");
  ASSERT_TRUE(migrate_legacy_data(legacy, root).ok());
  EXPECT_EQ(log_test::read_text(root / "corvane-local.sqlite"), "legacy catalogue");
  EXPECT_EQ(log_test::read_text(root / "corvane-local.sqlite-wal"), "legacy log");
  EXPECT_EQ(log_test::read_text(root / "artwork" / "a.jpg"), "art");
  EXPECT_EQ(log_test::read_text(root / "extra" / "nested.txt"), "n");
  // A non-empty canonical catalogue blocks a second copy.
  write_bytes(legacy / "corvane-local.sqlite", "changed legacy");
  ASSERT_TRUE(migrate_legacy_data(legacy, root).ok());
  EXPECT_EQ(log_test::read_text(root / "corvane-local.sqlite"), "legacy catalogue");
  EXPECT_EQ(log_test::read_text(legacy / "corvane-local.sqlite"), "changed legacy");
  // The same folder on both sides is never copied onto itself.
  EXPECT_TRUE(migrate_legacy_data(root, root).ok());
  EXPECT_EQ(legacy_local_core_dir(), root_ / "audio.Corvane.CorvaneLocalCore");
}

TEST_F(LocalCoreTest, DeletingSideFilesSkipsAbsentOnes) {
  const fs::path db = root_ / "c.sqlite";
  write_bytes(sidecar_path(db, "-shm"), "shm");
  ASSERT_TRUE(delete_database_sidecars(db).ok());
  EXPECT_FALSE(fs::exists(sidecar_path(db, "-shm")));
  write_bytes(db, "x");
  write_bytes(sidecar_path(db, "-wal"), "w");
  ASSERT_TRUE(delete_database_sidecars(db).ok());
  EXPECT_FALSE(fs::exists(db));
  EXPECT_FALSE(fs::exists(sidecar_path(db, "-wal")));
}

TEST_F(LocalCoreTest, DuplicateEventHandleKeepsTheFirst) {
  auto other = std::make_shared<local_core_test::RecordingSink>();
  set_event_handle(core(), other);
  emit_local_core_event(core(), "probe", nlohmann::json::object());
  EXPECT_EQ(sink().payloads_of("probe").size(), 1u);
  EXPECT_TRUE(other->events().empty());
}

TEST_F(LocalCoreTest, RebuildFileNamesFollowTheCatalogue) {
  const fs::path db = "/x/local-core/corvane-local.sqlite";
  EXPECT_EQ(rebuild_temp_path(db), fs::path("/x/local-core/corvane-local.rebuild.tmp.sqlite"));
  EXPECT_EQ(fossil_path(db, "20260101T010203"), fs::path("/x/local-core/corvane-local.fossil-20260101T010203.sqlite.bak"));
}

}  // namespace
}  // namespace corvane::local_core_adapter
