#include "corvane-local/db/connection.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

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

}  // namespace
}  // namespace corvane::local::db
