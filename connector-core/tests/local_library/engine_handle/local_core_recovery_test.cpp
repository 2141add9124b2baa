#include "local_library/engine_handle/local_core_recovery.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "corvane-local/db/connection.hpp"
#include "corvane-local/db/migrate.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/local_core_test_support.hpp"

namespace corvane::local_core_adapter {
namespace {

namespace fs = std::filesystem;
using local_core_test::LocalCoreTest;

constexpr int kRows = 5;

std::int64_t count_folders(const fs::path& db_path) {
  auto db = local::db::open_read_connection(db_path);
  if (!db) return -1;
  return db->query_one<std::int64_t>("SELECT COUNT(*) FROM folders").value_or(-1);
}

bool integrity_ok(const fs::path& db_path) {
  auto db = local::db::open_read_connection(db_path);
  return db && db->query_one<std::string>("PRAGMA integrity_check").value_or("") == "ok";
}

bool schema_sound(const fs::path& db_path) {
  auto db = local::db::open_read_connection(db_path);
  return db && local::db::migrate::verify_core_schema(*db).ok;
}

std::vector<fs::path> fossils(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with("corvane-local.fossil-") && name.ends_with(".sqlite.bak")) found.push_back(entry.path());
  }
  return found;
}

std::string bytes_of(const fs::path& path) { return log_test::read_text(path); }

class RecoveryTest : public LocalCoreTest {
 protected:
  void SetUp() override {
    LocalCoreTest::SetUp();
    db_path_ = local_core_db_path();
    auto opened = local_core(core());
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    release_catalog_db_handles(core());
  }

  // Commits rows from a process that ends without closing its connection, so they stay in the
  // write-ahead log; `damage` runs after them (an unsound schema).
  void commit_rows_left_in_the_log(const std::string& damage = {}) {
    const pid_t child = ::fork();
    if (child == 0) {
      auto db = sqlite::Database::open(db_path_.string(), local::db::write_open_flags());
      if (!db) ::_exit(2);
      for (int i = 0; i < kRows; ++i) {
        auto added = db->execute("INSERT INTO folders(path, enabled, created_at, updated_at) VALUES (?1, 1, 'x', 'x')",
                                 "/music/" + std::to_string(i));
        if (!added) ::_exit(3);
      }
      if (!damage.empty() && !db->exec(damage)) ::_exit(4);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_GT(fs::file_size(sidecar_path(db_path_, "-wal")), 0u);
  }

  fs::path db_path_;
};

TEST_F(RecoveryTest, RebuildKeepsEveryCommittedRowInTheFossil) {
  commit_rows_left_in_the_log();
  auto rebuilt = rebuild_fossil_catalog(core(), db_path_, build_engine_config(db_path_), "test");
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().message;
  rebuilt = Error("");  // close it
  EXPECT_TRUE(schema_sound(db_path_));
  EXPECT_EQ(count_folders(db_path_), 0);
  const auto kept = fossils(db_path_.parent_path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(integrity_ok(kept[0]));
  EXPECT_EQ(count_folders(kept[0]), kRows);
  EXPECT_FALSE(fs::exists(rebuild_temp_path(db_path_)));
}

TEST_F(RecoveryTest, UnsoundSchemaHealsOrRebuildsWithoutLosingRows) {
  commit_rows_left_in_the_log("DROP TABLE scan_runs;");
  ASSERT_FALSE(schema_sound(db_path_));
  auto outcome = recover_from_open_failure(core(), db_path_, build_engine_config(db_path_),
                                           "failed to init LocalLibrary: schema incomplete");
  ASSERT_TRUE(std::holds_alternative<LocalCoreInitOutcome>(outcome));
  ASSERT_TRUE(std::holds_alternative<InitReady>(std::get<LocalCoreInitOutcome>(outcome)));
  outcome = LocalCoreInitFailure{};
  EXPECT_TRUE(schema_sound(db_path_));
  const auto kept = fossils(db_path_.parent_path());
  const std::int64_t rows = kept.empty() ? count_folders(db_path_) : count_folders(kept[0]);
  EXPECT_EQ(rows, kRows);
}

TEST_F(RecoveryTest, UnreadableCatalogueIsServedOrFailsButNeverRebuilt) {
  ASSERT_TRUE(delete_database_sidecars(db_path_).ok());
  { std::ofstream(db_path_, std::ios::binary) << std::string(8192, 'Z'); }
  const std::string before = bytes_of(db_path_);
  auto outcome = recover_from_open_failure(core(), db_path_, build_engine_config(db_path_),
                                           "failed to init LocalLibrary: timed out");
  if (auto* failure = std::get_if<LocalCoreInitFailure>(&outcome)) {
    EXPECT_TRUE(failure->error.starts_with("database migration failed (failed to init LocalLibrary: timed out) and "
                                           "degraded read-only open failed: "))
        << failure->error;
  } else {
    EXPECT_TRUE(std::holds_alternative<InitDegraded>(std::get<LocalCoreInitOutcome>(outcome)));
  }
  outcome = LocalCoreInitFailure{};
  EXPECT_EQ(bytes_of(db_path_), before);
  EXPECT_TRUE(fossils(db_path_.parent_path()).empty());
}

TEST_F(RecoveryTest, CatalogueOpenInALivePeerIsNeverRebuilt) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t peer = ::fork();
  if (peer == 0) {
    auto library = local::LocalLibrary::open(build_engine_config(db_path_));
    if (!library) ::_exit(2);
    (void)!::write(ready[1], "r", 1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  const std::string before = bytes_of(db_path_);
  auto rebuilt = rebuild_fossil_catalog(core(), db_path_, build_engine_config(db_path_), "test");
  ::kill(peer, SIGKILL);
  ::waitpid(peer, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_FALSE(rebuilt.ok());
  EXPECT_NE(rebuilt.error().message.find("another process has the catalog open"), std::string::npos)
      << rebuilt.error().message;
  EXPECT_EQ(bytes_of(db_path_), before);
  EXPECT_TRUE(fossils(db_path_.parent_path()).empty());
}

TEST_F(RecoveryTest, KilledAtEachRebuildStepLeavesTheOldOrTheNewCatalogue) {
  commit_rows_left_in_the_log();
  const fs::path pristine = root_ / "pristine";
  fs::create_directories(pristine);
  for (const auto& name : {"corvane-local.sqlite", "corvane-local.sqlite-wal"}) {
    fs::copy_file(db_path_.parent_path() / name, pristine / name);
  }
  for (const std::string step : {"built", "validated", "checkpointed", "fossil_linked", "side_files_moved", "promoted"}) {
    SCOPED_TRACE(step);
    for (const auto& entry : fs::directory_iterator(db_path_.parent_path())) {
      if (entry.path().filename().string().starts_with("corvane-local.")) fs::remove(entry.path());
    }
    for (const auto& name : {"corvane-local.sqlite", "corvane-local.sqlite-wal"}) {
      fs::copy_file(pristine / name, db_path_.parent_path() / name);
    }
    const pid_t child = ::fork();
    if (child == 0) {
      (void)rebuild_fossil_catalog(core(), db_path_, build_engine_config(db_path_), "test",
                                   [step](std::string_view reached) {
                                     if (reached == step) ::raise(SIGKILL);
                                   });
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ASSERT_TRUE(fs::exists(db_path_));
    EXPECT_TRUE(integrity_ok(db_path_));
    const std::int64_t live_rows = count_folders(db_path_);
    EXPECT_TRUE(live_rows == kRows || (live_rows == 0 && schema_sound(db_path_))) << live_rows;
    for (const auto& fossil : fossils(db_path_.parent_path())) {
      EXPECT_TRUE(integrity_ok(fossil));
      EXPECT_EQ(count_folders(fossil), kRows);
    }
    if (live_rows == 0) {
      EXPECT_EQ(fossils(db_path_.parent_path()).size(), 1u);
    }
  }
  // The next start opens whatever was left.
  auto reopened = local_core(core());
  EXPECT_TRUE(reopened.ok()) << reopened.error().message;
}

}  // namespace
}  // namespace corvane::local_core_adapter
