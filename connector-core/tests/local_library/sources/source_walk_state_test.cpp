#include "local_library/sources/source_walk_state.hpp"

#include "local_library/local_library_test_support.hpp"

namespace corvane::local_library::source_walk_state {
namespace {

using local_library_test::DataDirTest;
using local_library_test::make_source;

class SourceWalkStateTest : public DataDirTest {};

TEST(SourceWalkLabel, outcome_table) {
  struct Case {
    const char* status;
    std::int64_t found;
    bool stalled;
    std::optional<std::string> label;
  };
  for (const Case& c : {Case{"complete", 3, false, "indexed"}, Case{"complete", 0, false, "empty"},
                        Case{"cancelled", 2, false, "indexed"}, Case{"cancelled", 0, false, std::nullopt},
                        Case{"stalled", 5, false, "stalled"}, Case{"failed", 5, false, std::nullopt},
                        Case{"failed", 0, true, "stalled"}}) {
    EXPECT_EQ(walk_outcome_label(c.status, c.found, c.stalled), c.label) << c.status << " " << c.found;
  }
}

TEST_F(SourceWalkStateTest, recording_writes_once_and_current_tests_follow_the_folder) {
  const auto folder = make_dir("music");
  sources::LibrarySource source = make_source("s1", folder.string(), "music");
  ASSERT_TRUE(sources::write_sources_json_inner({source}, sources::SourcesWriteIntent::Normal));
  ASSERT_TRUE(record_source_walk_outcome_inner("s1", " " + folder.string() + " ", 0, "complete", false));
  auto list = *sources::read_sources_json();
  EXPECT_EQ(list[0].path, folder.string());
  EXPECT_EQ(list[0].last_walk_outcome, "empty");
  ASSERT_TRUE(list[0].last_walk_folder_mtime);
  const std::string first = read_text(sources_file());
  ASSERT_TRUE(record_source_walk_outcome_inner("s1", folder.string(), 0, "complete", false));
  EXPECT_EQ(read_text(sources_file()), first);
  EXPECT_TRUE(source_completed_empty_walk_should_skip_rescan("s1"));
  EXPECT_EQ(completed_empty_source_count(), 1u);

  list[0].status = "unmounted";
  EXPECT_FALSE(source_completed_walk_is_current(list[0]));
  list[0].status = "online";
  list[0].last_walk_folder_mtime = *list[0].last_walk_folder_mtime - 100;
  EXPECT_FALSE(source_completed_walk_is_current(list[0]));
  list[0].path = (root_ / "unreadable").string();
  EXPECT_TRUE(source_completed_walk_is_current(list[0]));
  list[0].last_walk_folder_mtime.reset();
  EXPECT_FALSE(source_completed_walk_is_current(list[0]));

  ASSERT_TRUE(record_source_walk_outcome_inner("s1", folder.string(), 0, "cancelled", false));
  EXPECT_EQ((*sources::read_sources_json())[0].last_walk_outcome, "empty");
  ASSERT_TRUE(record_scan_walk_outcomes({{"s1", folder.string(), {"complete", 4}}, {"nobody", "/x", {"complete", 1}}}));
  EXPECT_EQ((*sources::read_sources_json())[0].last_walk_outcome, "indexed");
  ASSERT_TRUE(clear_source_walk_state("s1"));
  auto cleared = (*sources::read_sources_json())[0];
  EXPECT_FALSE(cleared.last_walk_outcome || cleared.last_walk_at || cleared.last_walk_folder_mtime);
}

}  // namespace
}  // namespace corvane::local_library::source_walk_state
