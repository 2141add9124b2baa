#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvane-local/db/connection.hpp"
#include "corvane-local/db/migration_state.hpp"
#include "support/engine_fixture.hpp"
#include "corvane-local/io.hpp"
#include "corvane-local/playback.hpp"
#include "corvane-local/db/migrate.hpp"

namespace corvane::local {
namespace {

using namespace std::chrono_literals;
using testing::EngineTest;
using testing::EventRecorder;
using testing::TempDir;

TEST(LocalLibraryOpen, opening_migrates_reports_phases_and_leaves_no_state_file) {
  TempDir dir;
  EventRecorder events;
  auto library = LocalLibrary::open(testing::config_in(dir.path()));
  ASSERT_TRUE(library.ok()) << library.error().message;
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "local-core" / "artwork"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "thumbs"));
  EXPECT_FALSE(std::filesystem::exists(db::migration_state::state_file_path(library->config().db_path)));
  std::vector<std::string> phases;
  for (const auto& e : events.events()) {
    const std::string phase = e.field("phase");
    if (e.target == "corvane_local::boot_e4" &&
        (phase == "db_open" || phase == "migrations_total" || phase == "read_connection_open")) {
      phases.push_back(e.field("phase"));
    }
  }
  const std::vector<std::string> expected = {"db_open", "migrations_total", "read_connection_open"};
  EXPECT_EQ(phases, expected);
  EXPECT_FALSE(library->is_read_only());
  EXPECT_EQ(library->playback().state(), playback::PlaybackState{});
}

TEST(LocalLibraryOpen, a_file_that_is_not_a_catalogue_fails_without_crashing) {
  for (const std::string& content : {std::string("this is not a database, just text\n"),
                                    std::string("SQLite format 3\0\x10\x00", 20)}) {
    TempDir dir;
    const Config config = testing::config_in(dir.path());
    std::filesystem::create_directories(config.db_path.parent_path());
    std::ofstream(config.db_path, std::ios::binary) << content << std::string(600, 'x');
    auto library = LocalLibrary::open(config);
    ASSERT_FALSE(library.ok());
    EXPECT_FALSE(library.error().message.empty());
  }
}

TEST(LocalLibraryOpen, degraded_read_only_engine_serves_reads_and_refuses_writes) {
  TempDir dir;
  const Config config = testing::config_in(dir.path());
  { ASSERT_TRUE(LocalLibrary::open(config).ok()); }
  auto library = LocalLibrary::open_degraded_read_only(config);
  ASSERT_TRUE(library.ok()) << library.error().message;
  EXPECT_TRUE(library->is_read_only());
  EXPECT_FALSE(library->try_connection_for_at(0s).has_value());
  EXPECT_FALSE(library->try_connection_for_at(1h).has_value());
  DbConnectionGuard db = library->connection();
  auto write = db->execute("INSERT INTO folders(path, created_at, updated_at) VALUES ('/x', 'a', 'a')");
  ASSERT_FALSE(write.ok());
  EXPECT_TRUE(sqlite::is_readonly(write.error())) << write.error().message;
  auto count = db->query_one<std::int64_t>("SELECT COUNT(*) FROM folders");
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 0);
}

TEST(LocalLibraryOpen, degraded_open_of_a_missing_catalogue_fails) {
  TempDir dir;
  EXPECT_FALSE(LocalLibrary::open_degraded_read_only(testing::config_in(dir.path())).ok());
}

TEST(LocalLibraryOpen, two_processes_opening_at_once_migrate_exactly_once) {
  TempDir dir;
  const Config config = testing::config_in(dir.path());
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      auto library = LocalLibrary::open(config);
      ::_exit(library.ok() ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto db = db::open_read_connection(config.db_path);
  ASSERT_TRUE(db.ok());
  auto applied = db->query_one<std::int64_t>("SELECT COUNT(*) FROM schema_migrations");
  auto distinct = db->query_one<std::int64_t>("SELECT COUNT(DISTINCT version) FROM schema_migrations");
  EXPECT_EQ(*applied, static_cast<std::int64_t>(db::migrate::migrations().size()));
  EXPECT_EQ(*applied, *distinct);
}

class ConnectionTest : public EngineTest {};

TEST_F(ConnectionTest, write_guard_records_its_holder_and_clears_it_on_release) {
  {
    DbConnectionGuard db = library().connection();
    auto holder = io::write_mutex_holder_snapshot(library().scan_session());
    ASSERT_TRUE(holder.has_value());
    EXPECT_NE(holder->first.find("library_test.cpp:"), std::string::npos) << holder->first;
  }
  EXPECT_FALSE(io::write_mutex_holder_snapshot(library().scan_session()).has_value());
}

TEST_F(ConnectionTest, bounded_attempt_with_zero_timeout_tries_once_and_reports_the_wait) {
  EXPECT_TRUE(library().try_connection_for_at(0s).has_value());
  EventRecorder events;
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    DbConnectionGuard db = library().connection();
    held = true;
    while (!release) std::this_thread::sleep_for(1ms);
  });
  while (!held) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(library().try_connection_for_at(0s).has_value());
  release = true;
  holder.join();
  ASSERT_EQ(events.with_message_prefix("write mutex busy after ").size(), 1u);
  EXPECT_NE(events.with_message_prefix("write mutex busy after ")[0].message.find("holder="),
            std::string::npos);
}

// A pass that writes batch after batch takes the write connection again right after each
// commit: a writer already waiting gets it first, not after the pass's last batch. Some rounds
// of it: a connection that lets the holder barge in may lose a round now and then.
TEST_F(ConnectionTest, a_writer_waiting_goes_before_the_holder_takes_the_connection_again) {
  for (int round = 0; round < 10; ++round) {
    std::vector<std::string> order;  // written by whoever holds the connection
    std::optional<DbConnectionGuard> held(library().connection());
    std::thread waiter([&] {
      auto writer = library().try_connection_for_at(60s);
      ASSERT_TRUE(writer.has_value());
      order.push_back("waiter");
    });
    while (library().inner()->conn.waiting() == 0) std::this_thread::yield();
    held.reset();
    {
      DbConnectionGuard again = library().connection();
      order.push_back("holder");
    }
    waiter.join();
    ASSERT_EQ(order, (std::vector<std::string>{"waiter", "holder"})) << "round " << round;
  }
}

TEST_F(ConnectionTest, poisoned_write_connection_is_taken_over_with_its_transaction_rolled_back) {
  const std::int64_t folder = add_folder_row("/music");
  EventRecorder events;
  std::thread failing([&] {
    try {
      DbConnectionGuard db = library().connection();
      ASSERT_TRUE(db->exec("BEGIN").ok());
      ASSERT_TRUE(db->exec("UPDATE folders SET label = 'half done'").ok());
      throw std::runtime_error("worker failed inside");
    } catch (const std::runtime_error&) {
    }
  });
  failing.join();
  ASSERT_TRUE(library().inner()->conn.is_poisoned());
  EXPECT_FALSE(library().try_connection_for_at(20ms).has_value());
  {
    DbConnectionGuard db = library().connection();
    EXPECT_TRUE(db->is_autocommit());
  }
  EXPECT_EQ(events.count(
                "SQLite connection mutex was poisoned — a worker thread panicked while holding the "
                "database lock (typically during tag persistence or artwork extraction). "
                "Subsequent jobs recover the lock but data from the panicking thread may be "
                "incomplete; check logs above for the original panic."),
            1u);
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM folders WHERE label IS NULL AND id = " +
                                 std::to_string(folder)),
            1);
  EXPECT_TRUE(library().try_connection_for_at(0s).has_value());
}

TEST(PlaybackStub, state_changes_follow_the_controller_rules) {
  auto stub = playback::StubPlayback::create();
  auto missing = stub->play_track(7, "/definitely/missing.flac");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status,
            playback::PlaybackStatus(playback::PlaybackError{"file does not exist: /definitely/missing.flac"}));
  EXPECT_EQ(stub->pause()->status, missing->status);
  EXPECT_EQ(stub->stop()->status, playback::PlaybackStatus(playback::Stopped{}));
  EXPECT_FALSE(stub->state().track_id.has_value());

  TempDir dir;
  ASSERT_TRUE(stub->play_track(1, dir.path()).ok());
  EXPECT_EQ(stub->pause()->status, playback::PlaybackStatus(playback::Paused{}));
  EXPECT_EQ(stub->pause()->status, playback::PlaybackStatus(playback::Paused{}));
  EXPECT_EQ(stub->resume()->status, playback::PlaybackStatus(playback::Playing{}));
  ASSERT_TRUE(stub->seek(42).ok());
  auto negative = stub->seek(-1);
  ASSERT_FALSE(negative.ok());
  EXPECT_EQ(negative.error().message, "invalid playback position: -1");
  EXPECT_EQ(stub->state().position, 42);
  EXPECT_TRUE(stub->seek(0).ok());
}

}  // namespace
}  // namespace corvane::local
