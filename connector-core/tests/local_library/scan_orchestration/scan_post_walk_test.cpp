// What a scan of real files through the scan command leaves after its walk: the drain barrier
// it waits at, the account line and the fleet metrics event it writes, and a source that turned
// up empty although the catalogue holds its files.

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "local_library/music_tree_test_support.hpp"
#include "local_library/sources/sources.hpp"
#include "support/discovery_log_capture.hpp"

namespace corvane::local_core_test {
namespace {

class ScanPostWalkTest : public MusicTreeTest {
 protected:
  std::optional<std::string> source_status(const std::string& id) {
    auto list = sources::read_sources_json();
    EXPECT_TRUE(list) << list.error().message;
    if (!list) return std::nullopt;
    for (const auto& source : *list) {
      if (source.id == id) return source.status;
    }
    return std::nullopt;
  }

  discovery_test::LogWatch log_ = discovery_test::watch_text_log();
  discovery_test::LogWatch diagnostics_ = discovery_test::watch_diagnostic_log();
};

TEST_F(ScanPostWalkTest, a_scan_waits_at_the_drain_barrier_and_writes_its_account_and_fleet_metrics) {
  make_sources({"a"}, 2);
  scan({"a"});
  ASSERT_EQ(tracks(), 2);
  EXPECT_GT(core().scan_session->timings.quiescence_ns.load(), 0u) << "no barrier was waited at";

  const auto account = log_.lines_with("[local-core] scan complete: ");
  ASSERT_EQ(account.size(), 1u);
  EXPECT_NE(account[0].find("[local-core] scan complete: 2 indexed, 0 unchanged, 0 files need attention (tag errors) "
                            "— walk_files=2 set_aside_this_run=0 unresolved_total=0 (unreadable=0 tag_error=0 "
                            "timeout=0 permission=0 other=0) relinked_n=0 outstanding=0 wall_clock="),
            std::string::npos)
      << account[0];

  const auto metrics = diagnostics_.lines_with("\"Local scan fleet metrics\"");
  ASSERT_EQ(metrics.size(), 1u);
  const auto event = nlohmann::json::parse(metrics[0]);
  EXPECT_EQ(event["level"], "info");
  EXPECT_EQ(event["cat"], "library");
  nlohmann::json data = event["data"];
  ASSERT_TRUE(data.contains("scan_parallel_workers"));
  EXPECT_GE(data["scan_parallel_workers"].get<int>(), 1);
  ASSERT_TRUE(data.contains("scan_write_guard_held_ms_max"));
  data.erase("scan_parallel_workers");
  data.erase("scan_write_guard_held_ms_max");
  EXPECT_EQ(data, (nlohmann::json{{"scan_post_scan_gated_unstable", false},
                                  {"scan_reconciliation_delta", 0},
                                  {"scan_set_aside_count", 0},
                                  {"scan_set_aside_total", 0},
                                  {"scan_loop_detected_count", 0},
                                  {"albums_with_zero_present_tracks", 0}}));
}

TEST_F(ScanPostWalkTest, a_local_folder_found_empty_while_the_catalogue_holds_its_files_is_marked_unmounted) {
  make_sources({"a"}, 2);
  scan({"a"});
  ASSERT_EQ(tracks(), 2);
  ASSERT_NE(source_status("a"), "unmounted");
  // The folder stays, its contents are gone: as an external disk unmounted under its mount point.
  for (const auto& entry : std::filesystem::directory_iterator(source_path("a"))) std::filesystem::remove_all(entry);
  age_forward(source_path("a"));
  // Its one source left out, the scan has no folder to finish.
  auto reply = local_library::commands::execute_local_library_scan(core_, {{"a", source_path("a"), std::nullopt}}, false);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message.rfind("no folders could be scanned: 0 skipped, 1 path error(s)", 0), 0u)
      << reply.error().message;
  EXPECT_EQ(log_.lines_with("mount likely hollow; marking offline").size(), 1u);
  EXPECT_EQ(source_status("a"), "unmounted");
  EXPECT_EQ(tracks(), 2) << "a hollow source's files are not reconciled away";
}

}  // namespace
}  // namespace corvane::local_core_test
