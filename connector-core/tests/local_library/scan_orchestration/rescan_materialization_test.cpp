// A file added to a source scanned before is read by the drain and becomes a track in the sweep
// after the walk: the scan's completion record counts its read, its write and its
// materialisation, and the time from the file's discovery to its album showing is reported once.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "corvane-local/library.hpp"
#include "local_library/music_tree_test_support.hpp"
#include "support/discovery_log_capture.hpp"

namespace corvane::local_core_test {
namespace {

class RescanMaterializationTest : public MusicTreeTest {};

TEST_F(RescanMaterializationTest, an_added_file_is_counted_read_written_and_materialised_and_its_lag_is_reported) {
  make_sources({"a"}, 1);
  scan({"a"});
  ASSERT_EQ(tracks(), 1);

  add_track("a", "Album b", 1);
  age_forward(source_path("a"));
  auto diagnostics = discovery_test::watch_diagnostic_log();
  scan({"a"});
  ASSERT_EQ(tracks(), 2);

  const auto completed = diagnostics.lines_with("\"Scan completed\"");
  ASSERT_EQ(completed.size(), 1u);
  const auto record = nlohmann::json::parse(completed[0])["data"];
  // The one file read, written and materialised: each step counted once.
  for (const char* counted : {"tag_read_files", "per_file_db_write_files", "materialize_files"}) {
    EXPECT_EQ(record[counted], 1) << counted << " in " << completed[0];
  }

  const auto lags = diagnostics.lines_with("\"library_freshness_lag\"");
  ASSERT_EQ(lags.size(), 1u);
  const auto lag = nlohmann::json::parse(lags[0])["data"];
  EXPECT_TRUE(lag["path"].get<std::string>().ends_with("/a/Album b/1.flac")) << lags[0];
  EXPECT_EQ(lag["source_type"], "local");
}

// A first walk writes its files with their tags in one go: their albums show as they are written,
// so no discovery of theirs stays waiting to be reported against a later materialisation.
TEST_F(RescanMaterializationTest, files_written_with_their_tags_by_the_walk_leave_no_discovery_waiting) {
  make_sources({"a"}, 2);
  scan({"a"});
  ASSERT_EQ(tracks(), 2);
  auto engine = local_core_adapter::local_core(core());
  ASSERT_TRUE(engine) << engine.error().message;
  for (const char* which : {"MIN", "MAX"}) {
    const std::int64_t id = count(std::string("SELECT ") + which + "(id) FROM files");
    EXPECT_FALSE((*engine)->inner()->freshness_lag.note_album_visible(id)) << "file " << id;
  }
}

}  // namespace
}  // namespace corvane::local_core_test
