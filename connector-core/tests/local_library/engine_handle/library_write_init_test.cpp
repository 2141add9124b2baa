// The write side keeps its state in the engine handle it is given: one handle's
// initialisation gate, write overlay state and writers' queue are not another's.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/time.hpp"
#include "corvane-local/db/migration_lock.hpp"
#include "corvane-local/db/migration_state.hpp"
#include "local_library/commands/catalog_reads.hpp"
#include "local_library/engine_handle/boot_library_machinery.hpp"
#include "local_library/engine_handle/catalog_init_gate.hpp"
#include "local_library/engine_handle/library_sqlite.hpp"
#include "local_library/engine_handle/library_write_init.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/local_core_test_support.hpp"
#include "local_library/writes/bounded_writer.hpp"
#include "local_library/writes/catalog_mutation_writer.hpp"
#include "local_library/reads/boot_catalog_snapshot.hpp"
#include "support/log_test_support.hpp"

namespace corvane::local_library {
namespace {

using catalog_init_gate::GateState;

std::size_t queued_writers(local_core_adapter::LocalCoreHandle& core) {
  return bounded_writer::catalog_writer_queue_diagnostic_snapshot(core)["entries"].size();
}

TEST(EngineHandleWriteState, gate_and_write_overlay_state_belong_to_the_handle_they_are_given) {
  local_core_adapter::LocalCoreHandle own;
  local_core_adapter::LocalCoreHandle other;

  catalog_init_gate::set_and_wake(own, GateState::Ready);
  EXPECT_TRUE(catalog_init_gate::is_open(own));
  EXPECT_EQ(catalog_init_gate::state(other), GateState::Pending);

  ASSERT_TRUE(commands::mark_library_read_degraded(own, "upgrade waits").ok());
  EXPECT_EQ(commands::library_migration_pending_message(own), std::optional<std::string>("upgrade waits"));
  EXPECT_EQ(commands::library_migration_pending_message(other), std::nullopt);
  auto refused = commands::ensure_library_write_initialized(own);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "library upgrade pending: upgrade waits");

  commands::reset_library_write_initialized(own);
  EXPECT_EQ(commands::library_migration_pending_message(own), std::nullopt);
  EXPECT_EQ(catalog_init_gate::state(own), GateState::Pending);
  EXPECT_FALSE(commands::write_init_ok(own));
}

TEST(EngineHandleWriteState, writers_queue_in_the_handle_they_are_given) {
  local_core_adapter::LocalCoreHandle own;
  local_core_adapter::LocalCoreHandle other;
  {
    auto writer = bounded_writer::WriteQueueGuard::acquire_inner(own, "local_art_pass");
    ASSERT_TRUE(writer);
    EXPECT_EQ(queued_writers(own), 1u);
    EXPECT_EQ(queued_writers(other), 0u);
    // The other handle's writer turn is free while this one is held.
    auto beside = bounded_writer::WriteQueueGuard::acquire_inner(other, "enrich_artist_update");
    ASSERT_TRUE(beside);
    EXPECT_EQ(queued_writers(other), 1u);
  }
  EXPECT_EQ(queued_writers(own), 0u);
  EXPECT_EQ(queued_writers(other), 0u);
}

TEST(EngineHandleWriteState, a_user_mutation_waits_for_the_gate_of_its_own_handle) {
  local_core_adapter::LocalCoreHandle own;
  commands::CatalogMutationSlot slot;
  auto early = commands::acquire_catalog_mutation_writer(own, slot);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message, commands::kStillStartingError);

  catalog_init_gate::set_and_wake(own, GateState::Ready);
  auto admitted = commands::acquire_catalog_mutation_writer(own, slot);
  ASSERT_TRUE(admitted);
  admitted->complete();
}

class WriteInitRebuildTest : public local_core_test::LocalCoreTest {};

// A read while the boot task warms the engine and no snapshot can paint is answered busy at
// once: it neither starts the engine nor waits behind the warm-up.
TEST_F(WriteInitRebuildTest, a_read_while_the_engine_starts_is_refused_as_busy_without_starting_it) {
  core().boot_snapshot.machinery.store(boot_library_machinery::kRunning);
  auto busy = commands::local_library_get_tracks(core(), std::nullopt);
  ASSERT_FALSE(busy);
  EXPECT_EQ(nlohmann::json::parse(busy.error().message)["code"], "library_busy") << busy.error().message;
  EXPECT_FALSE(commands::read_init_ok(core())) << "the refused read started the engine";
  EXPECT_FALSE(std::filesystem::exists(local_core_adapter::local_core_db_path()));

  core().boot_snapshot.machinery.store(boot_library_machinery::kComplete);
  auto read = commands::local_library_get_tracks(core(), std::nullopt);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_TRUE(commands::read_init_ok(core()));
}

// A play asked for while the engine starts, or while the wall paints from the boot snapshot, is
// refused for the page to retry, and the refusal is not logged as a failed read.
TEST_F(WriteInitRebuildTest, a_track_read_refused_at_start_up_writes_no_failed_line) {
  const auto failed_lines = [] {
    std::size_t count = 0;
    for (const auto& line : log_test::read_lines(log_test::process_text_log_path())) {
      count += line.find("failed command=local_library_get_track ") != std::string::npos;
    }
    return count;
  };
  struct Case {
    const char* name;
    bool snapshot_paints;
    std::uint8_t machinery;
    const char* code;
  };
  for (const Case& c : {Case{"engine starting", false, boot_library_machinery::kRunning, "library_busy"},
                        Case{"provisional wall", true, boot_library_machinery::kComplete,
                             "provisional_catalog_action_blocked"}}) {
    boot_catalog_snapshot::reset_for_tests(core().boot_snapshot);
    if (c.snapshot_paints) {
      boot_catalog_snapshot::CatalogBootSnapshot snapshot;
      snapshot.albums.push_back({"album:1", "One", "A", std::nullopt, std::nullopt, true});
      std::unique_lock lock(core().boot_snapshot.lock);
      core().boot_snapshot.snapshot = snapshot;
    }
    core().boot_snapshot.machinery.store(c.machinery);
    const std::size_t before = failed_lines();
    auto refused = commands::local_library_get_track(core(), "local:track:0000000000000001");
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(nlohmann::json::parse(refused.error().message)["code"], c.code) << c.name;
    EXPECT_EQ(failed_lines(), before) << c.name;
  }
}

// A migration whose holder still runs but no longer beats is asked to stop by a writable open
// too, which never waits for the migration lock; one that beats is left alone.
TEST_F(WriteInitRebuildTest, a_writable_open_asks_a_wedged_migration_to_stop) {
  namespace state = local::db::migration_state;
  using namespace std::chrono_literals;
  const auto db_path = local_core_adapter::local_core_db_path();
  std::filesystem::create_directories(db_path.parent_path());
  auto held = local::db::migration_lock::DbMigrationLock::acquire_exclusive(db_path);
  ASSERT_TRUE(held) << held.error().message;
  for (const bool wedged : {false, true}) {
    SCOPED_TRACE(wedged ? "wedged" : "beating");
    auto run = state::begin_migration_run(db_path);
    if (wedged) run.heartbeat_at = time::rfc3339_utc_millis(time::system_clock().now_system() - 601s);
    ASSERT_TRUE(state::write_state(db_path, run));
    auto db = library_sqlite::open_library_connection(false);
    ASSERT_TRUE(db) << db.error().message;
    const auto after = state::read_state(db_path);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->status, wedged ? state::MigrationRunStatus::Aborted : state::MigrationRunStatus::InProgress);
  }
}

// An open that ends in a catalogue rebuild releases the engine's side state, the write
// overlay's outcome among it, while the write initialisation holds that outcome's lock on the
// same thread. Run in a child process with an alarm: a hang fails instead of stalling the run.
TEST_F(WriteInitRebuildTest, a_rebuild_while_the_write_initialisation_opens_completes_it) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::alarm(30);
        // A migration tried twice and aborted: the next open rebuilds the catalogue.
        const auto db_path = local_core_adapter::local_core_db_path();
        std::filesystem::create_directories(db_path.parent_path());
        local::db::migration_state::MigrationState aborted;
        aborted.status = local::db::migration_state::MigrationRunStatus::Aborted;
        aborted.version = "016_test";
        aborted.attempt = 2;
        aborted.pid = static_cast<std::uint32_t>(::getpid());
        aborted.abort_reason = "aborted by the test";
        if (!local::db::migration_state::write_state(db_path, aborted)) std::_Exit(2);

        local_core_adapter::LocalCoreHandle own;
        const auto first = commands::ensure_library_write_initialized(own);
        const auto again = commands::ensure_library_write_initialized(own);
        std::fprintf(stderr, "first=%s again=%s write_ok=%d\n", first ? "ok" : first.error().message.c_str(),
                     again ? "ok" : again.error().message.c_str(), commands::write_init_ok(own));
        std::_Exit(first && again && commands::write_init_ok(own) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvane::local_library
