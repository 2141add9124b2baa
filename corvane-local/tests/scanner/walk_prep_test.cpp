#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "support/engine_fixture.hpp"
#include "corvane-local/scanner/walk_prep.hpp"

namespace corvane::local::scanner {
namespace {

using DirTimeoutSkip = testing::EngineTest;

TEST_F(DirTimeoutSkip, records_a_timeout_skip_and_defers_each_directory_once) {
  testing::EventRecorder recorder;
  WalkCounters counters;
  std::vector<std::filesystem::path> timed_out;
  record_dir_timeout_skip(library(), 7, "/share/Music/Slow", "timed out after 60s", counters,
                          timed_out);
  record_dir_timeout_skip(library(), 7, "/share/Music//Slow", "timed out after 60s", counters,
                          timed_out);
  record_dir_timeout_skip(library(), 7, "/share/Music/slow", "timed out after 60s", counters,
                          timed_out);

  EXPECT_EQ(counters.dirs_skipped, 3);
  EXPECT_EQ(timed_out, (std::vector<std::filesystem::path>{"/share/Music/Slow",
                                                            "/share/Music/slow"}));
  EXPECT_EQ(skip_reason("/share/Music/Slow"), "dir_timeout/timeout");
  EXPECT_EQ(scalar("SELECT reason_detail || '|' || scan_run_id FROM scan_skips "
                   "WHERE file_path = '/share/Music/Slow'"),
            "read_dir timed out — subtree not indexed (timed out after 60s)|7");
  EXPECT_EQ(recorder.count("walk: dir read timed out — subtree deferred to retry pass"), 3u);
}

}  // namespace
}  // namespace corvane::local::scanner
