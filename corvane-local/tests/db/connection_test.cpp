#include "corvane-local/db/connection.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "lib/sqlite/sqlite.hpp"

#include "corvane-local/library.hpp"
#include "support/engine_fixture.hpp"
#include "support/test_support.hpp"

namespace corvane::local::db {
namespace {

using std::filesystem::perms;

TEST(CatalogueFiles, the_catalogue_and_its_journal_files_are_private) {
  testing::TempDir dir;
  // Under the usual 022 mask SQLite alone would leave all three readable to others.
  const mode_t previous_mask = ::umask(022);
  {
    auto library = LocalLibrary::open(testing::config_in(dir.path()));
    ASSERT_TRUE(library.ok()) << library.error().message;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const std::filesystem::path file = dir.db().string() + suffix;
      ASSERT_TRUE(std::filesystem::exists(file)) << file;
      EXPECT_EQ(std::filesystem::status(file).permissions() & perms::mask, perms::owner_read | perms::owner_write)
          << file;
    }
    EXPECT_EQ(std::filesystem::status(dir.db().parent_path()).permissions() & perms::mask, perms::owner_all);
  }
  ::umask(previous_mask);
}

// A catalogue another connection holds for a moment (here a read on a file still in rollback
// mode, which the switch to WAL must wait out) is opened once it lets go, not refused.
TEST(CatalogueFiles, the_write_connection_waits_for_a_brief_hold_instead_of_failing) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.db().parent_path());
  auto other = sqlite::Database::open(dir.db().string(), sqlite::open_flags::kReadWrite | sqlite::open_flags::kCreate);
  ASSERT_TRUE(other.ok()) << other.error().message;
  ASSERT_TRUE(other->exec("CREATE TABLE held(x); INSERT INTO held VALUES (1)").ok());
  ASSERT_TRUE(other->exec("BEGIN").ok());
  ASSERT_TRUE(other->query_optional<std::int64_t>("SELECT x FROM held").ok());
  std::thread releaser([&other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)other->exec("COMMIT");
  });
  auto opened = open_connection(dir.db());
  releaser.join();
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  EXPECT_EQ(opened->pragma_text("journal_mode").value_or(""), "wal");
}

}  // namespace
}  // namespace corvane::local::db
