#include "local_library/folder_scanner/library_index.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "lib/sqlite/sqlite.hpp"
#include "local_library/local_library_test_support.hpp"

namespace corvane::library_index {
namespace {

namespace stdfs = std::filesystem;
using local_library_test::DataDirTest;

class LibraryIndexTest : public DataDirTest {
 protected:
  stdfs::path dir() const { return root_ / "appdata"; }
  stdfs::path db_file() const { return dir() / "library_index.db"; }

  static IndexEntry entry(std::string path, std::string run, std::int64_t mtime = 1, std::int64_t size = 2) {
    return IndexEntry{std::move(path), "src-a", std::move(run), mtime, size, 100};
  }
};

TEST_F(LibraryIndexTest, upsert_replaces_every_column_and_lookup_of_an_unknown_path_is_empty) {
  auto index = LibraryIndex::open(dir());
  ASSERT_TRUE(index) << index.error().message;
  ASSERT_TRUE(index->upsert_batch({entry("/m/a.flac", "run-1")}));
  IndexEntry replaced{"/m/a.flac", "src-b", "run-2", 10, 20, 300};
  ASSERT_TRUE(index->upsert_batch({replaced}));
  auto found = index->lookup("/m/a.flac");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, replaced);
  auto missing = index->lookup("/m/never.flac");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST_F(LibraryIndexTest, mark_seen_stamps_only_existing_rows) {
  auto index = LibraryIndex::open(dir());
  ASSERT_TRUE(index);
  ASSERT_TRUE(index->upsert_batch({entry("/m/a.flac", "run-1")}));
  ASSERT_TRUE(index->mark_seen("run-2", {"/m/a.flac", "/m/unknown.flac"}));
  auto found = index->lookup("/m/a.flac");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->scan_run_id, "run-2");
  EXPECT_GT((*found)->last_scanned_at, 100);
  EXPECT_FALSE(index->lookup("/m/unknown.flac")->has_value());
  EXPECT_TRUE(index->mark_seen("run-3", {}));
  EXPECT_TRUE(index->upsert_batch({}));
}

TEST_F(LibraryIndexTest, a_failing_row_rolls_back_the_whole_batch) {
  {
    auto index = LibraryIndex::open(dir());
    ASSERT_TRUE(index);
  }
  {
    auto side = sqlite::Database::open(db_file().string(), sqlite::open_flags::kReadWrite);
    ASSERT_TRUE(side);
    ASSERT_TRUE(side->exec("CREATE TRIGGER refuse BEFORE INSERT ON file_index WHEN NEW.file_path = '/m/bad.flac' "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  }
  auto index = LibraryIndex::open(dir());
  ASSERT_TRUE(index);
  Status written = index->upsert_batch({entry("/m/a.flac", "r"), entry("/m/bad.flac", "r"), entry("/m/c.flac", "r")});
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().message.starts_with("sqlite: ")) << written.error().message;
  EXPECT_FALSE(index->lookup("/m/a.flac")->has_value());
  EXPECT_FALSE(index->lookup("/m/c.flac")->has_value());
}

TEST_F(LibraryIndexTest, reopening_keeps_the_one_schema_version_row) {
  { ASSERT_TRUE(LibraryIndex::open(dir())); }
  auto first = sqlite::Database::open(db_file().string(), sqlite::open_flags::kReadWrite);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->execute("UPDATE schema_version SET applied_at = 7 WHERE version = 1"));
  first->close();
  { ASSERT_TRUE(LibraryIndex::open(dir())); }
  auto check = sqlite::Database::open(db_file().string(), sqlite::open_flags::kReadWrite);
  EXPECT_EQ(check->query_one<std::int64_t>("SELECT COUNT(*) FROM schema_version").value_or(-1), 1);
  EXPECT_EQ(check->query_one<std::int64_t>("SELECT applied_at FROM schema_version").value_or(-1), 7);
}

TEST_F(LibraryIndexTest, a_file_that_is_not_a_database_is_replaced_with_its_side_files) {
  stdfs::create_directories(dir());
  write_text(db_file(), std::string(4096, 'x'));
  write_text(dir() / "library_index.db-wal", "junk");
  write_text(dir() / "library_index.db-shm", "junk");
  auto index = open_with_recovery(dir());
  ASSERT_TRUE(index.has_value());
  EXPECT_TRUE(index->upsert_batch({entry("/m/a.flac", "run")}));
  EXPECT_TRUE(index->lookup("/m/a.flac")->has_value());
}

// A busy index still holds what earlier scans learnt: it is kept, and this scan reads in full.
TEST_F(LibraryIndexTest, a_busy_index_is_kept_not_deleted) {
  {
    auto index = LibraryIndex::open(dir());
    ASSERT_TRUE(index);
    ASSERT_TRUE(index->upsert_batch({entry("/m/kept.flac", "run")}));
  }
  auto holder = sqlite::Database::open(db_file().string(), sqlite::open_flags::kReadWrite);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->exec("PRAGMA journal_mode = DELETE"));
  ASSERT_TRUE(holder->exec("BEGIN EXCLUSIVE; UPDATE file_index SET size_bytes = size_bytes"));
  auto blocked = open_with_recovery(dir(), std::chrono::milliseconds(50));
  EXPECT_FALSE(blocked.has_value());
  ASSERT_TRUE(holder->exec("COMMIT"));
  holder->close();
  auto reopened = LibraryIndex::open(dir());
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(reopened->lookup("/m/kept.flac")->has_value());
}

TEST(NormalizePath, forms_one_key_per_folder) {
  const std::pair<std::string, std::string> cases[] = {
      {"/Music/Album/", "/music/album"},
      {"C:\\Music\\\\", "c:\\music"},
      {"/a\\/", "/a"},
      {"/a/\\", "/a/"},
      {"///", ""},
      {"/ÄLBUM/Ω", "/älbum/ω"},
      {std::string("/x\xff"), "/x\xEF\xBF\xBD"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(normalize_path(input), expected) << input;
}

}  // namespace
}  // namespace corvane::library_index
