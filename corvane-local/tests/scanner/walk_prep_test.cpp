#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "support/engine_fixture.hpp"
#include "corvane-local/scanner/walk_prep.hpp"

namespace corvane::local::scanner {
namespace {

using DirTimeoutSkip = testing::EngineTest;

// Inserts and erases in a random order agree with a plain set at every step, through the table's
// growth and through erasures in the middle of runs of neighbouring entries.
TEST(PathKeySetTest, agrees_with_a_plain_set_through_growth_and_erasure) {
  std::mt19937 random(7);
  PathKeySet keys;
  std::unordered_set<std::string> reference;
  const auto key = [](unsigned n) { return "/music/Artist " + std::to_string(n % 97) + "/" + std::to_string(n); };
  for (int step = 0; step < 20000; ++step) {
    const std::string k = key(random() % 3000);
    if (random() % 3 == 0) {
      keys.erase(k);
      reference.erase(k);
    } else {
      EXPECT_EQ(keys.insert(k), reference.insert(k).second) << k;
    }
    ASSERT_EQ(keys.size(), reference.size());
  }
  for (unsigned n = 0; n < 3000; ++n) EXPECT_EQ(keys.contains(key(n)), reference.contains(key(n))) << n;
  EXPECT_FALSE(PathKeySet().contains("/music"));
}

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
