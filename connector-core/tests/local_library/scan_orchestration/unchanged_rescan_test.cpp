// A scan of sources whose freshness fingerprint shows them unchanged walks nothing, so it keeps
// what the last walk stored: the folder's directory-tree snapshot is not written again and the
// duplicate-file pass, which looks only at file rows, does not run. Once a folder changes, both
// come back.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "local_library/music_tree_test_support.hpp"

namespace corvane::local_core_test {
namespace {

class UnchangedRescanTest : public MusicTreeTest {
 protected:
  std::int64_t folder_id(const std::string& id) {
    auto engine = local_core_adapter::local_core(core());
    EXPECT_TRUE(engine) << engine.error().message;
    if (!engine) return -1;
    auto folder = (*engine)->add_folder(source_path(id));
    EXPECT_TRUE(folder) << folder.error().message;
    return folder ? folder->id : -1;
  }
  std::optional<std::string> text(const std::string& sql) {
    auto engine = local_core_adapter::local_core(core());
    EXPECT_TRUE(engine) << engine.error().message;
    if (!engine) return std::nullopt;
    auto reader = (*engine)->read_connection();
    auto value = reader->query_optional<std::string>(sql);
    EXPECT_TRUE(value) << sql;
    return value ? *value : std::nullopt;
  }
  std::optional<std::string> dir_tree_row(const std::string& id) {
    return text("SELECT CAST(value AS TEXT) FROM library_meta WHERE key = 'scan_dir_tree:" + std::to_string(folder_id(id)) + "'");
  }
  void execute(const std::string& sql) {
    auto engine = local_core_adapter::local_core(core());
    ASSERT_TRUE(engine) << engine.error().message;
    auto written = (*engine)->with_write_connection([&](sqlite::Database& db) { return db.execute(sql); });
    ASSERT_TRUE(written) << sql;
  }
};

TEST_F(UnchangedRescanTest, an_unchanged_source_keeps_its_snapshot_and_file_rows_until_it_changes) {
  make_sources({"a"}, 2);
  scan({"a"});
  ASSERT_EQ(tracks(), 2);
  const auto tree = dir_tree_row("a");
  ASSERT_TRUE(tree) << "the first scan stored no directory-tree snapshot";
  // A row the duplicate-file pass would fill in: it backfills every file's path key.
  execute("UPDATE files SET path_key = NULL WHERE id = (SELECT MIN(id) FROM files)");

  scan({"a"});
  EXPECT_EQ(runs_of("a"), 2);
  EXPECT_EQ(dir_tree_row("a"), tree) << "the snapshot of an unchanged folder was written again";
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE path_key IS NULL"), 1)
      << "the duplicate-file pass ran although no file row changed";

  // A new album folder: the source is walked, its snapshot stored anew and the pass runs.
  add_track("a", "Album b", 1);
  age_forward(source_path("a"));
  scan({"a"});
  EXPECT_EQ(tracks(), 3);
  const auto walked = dir_tree_row("a");
  ASSERT_TRUE(walked);
  EXPECT_NE(walked, tree);
  EXPECT_NE(walked->find("Album b"), std::string::npos) << *walked;
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE path_key IS NULL"), 0);
}

TEST_F(UnchangedRescanTest, a_forced_walk_of_an_unchanged_source_stores_its_snapshot_again) {
  make_sources({"a"}, 1);
  scan({"a"});
  const auto tree = dir_tree_row("a");
  ASSERT_TRUE(tree);
  execute("UPDATE files SET path_key = NULL");

  auto reply = local_library::commands::execute_local_library_scan(core_, {{"a", source_path("a"), std::nullopt}}, true);
  ASSERT_TRUE(reply) << reply.error().message;
  ASSERT_TRUE(local_library::scan_after_reply::wait_for_scans_finishing_after_reply(core(), std::chrono::seconds(60)));
  EXPECT_NE(dir_tree_row("a"), tree);
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE path_key IS NULL"), 0);
}

}  // namespace
}  // namespace corvane::local_core_test
