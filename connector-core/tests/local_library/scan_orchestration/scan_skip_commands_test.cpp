// The scan-skip commands over a real engine: paging of unresolved skips, retrying an unknown
// skip, the retry of every skip after the user fixed a file, and walk progress before any scan.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane-local/scan_skips/scan_skips.hpp"
#include "local_library/local_core_test_support.hpp"
#include "local_library/music_tree_test_support.hpp"
#include "local_library/engine_handle/library_write_init.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "local_library/scan_orchestration/scan_skip_commands.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "support/discovery_log_capture.hpp"

namespace corvane::local_library::commands {
namespace {

class ScanSkipCommandsTest : public local_core_test::LocalCoreTest {};

TEST_F(ScanSkipCommandsTest, pages_of_unresolved_skips_report_their_window) {
  ASSERT_TRUE(ensure_library_read_initialized(core()).ok());
  auto engine = local_core_adapter::local_core(core());
  ASSERT_TRUE(engine.ok());
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(local::scan_skips::record_scan_skip(**engine, std::nullopt, "/music/f" + std::to_string(i) + ".flac",
                                                    "tag_parse", "bad tag", local::scan_skips::ScanSkipCategory::TagError)
                    .ok());
  }
  struct Case {
    std::optional<std::uint32_t> limit, offset;
    std::uint64_t returned;
    bool has_more;
  };
  for (const Case& c : {Case{2, 5, 2, false}, Case{2, 4, 2, true}, Case{0, std::nullopt, 1, true},
                        Case{10'000, std::nullopt, 7, false}}) {
    auto page = local_library_list_scan_skips(core(), c.limit, c.offset);
    ASSERT_TRUE(page.ok()) << page.error().message;
    EXPECT_EQ((*page)["total"], 7);
    EXPECT_EQ((*page)["returned"], c.returned);
    EXPECT_EQ((*page)["has_more"], c.has_more);
    EXPECT_EQ((*page)["summary"]["tag_error"], 7);
    EXPECT_EQ((*page)["relinked"], 0);
  }
  EXPECT_EQ(effective_scan_skip_limit(10'000), 500u);
  auto retried = local_library_retry_scan_skip(core(), 999'999);
  ASSERT_TRUE(retried.ok()) << retried.error().message;
  EXPECT_EQ((*retried)["retried"], false);
  EXPECT_EQ((*retried)["skip_id"], 999'999);
}

class RetryAllScanSkipsTest : public local_core_test::MusicTreeTest {};

TEST_F(RetryAllScanSkipsTest, a_file_fixed_after_its_tag_error_is_read_and_in_the_catalogue_when_the_retry_answers) {
  make_sources({"a"}, 2);
  const auto broken = std::filesystem::path(source_path("a")) / "Album a" / "3.flac";
  {
    std::ofstream(broken, std::ios::binary) << std::string(4096, 'x');
  }
  scan({"a"});
  ASSERT_EQ(tracks(), 2);
  ASSERT_EQ(count("SELECT COUNT(*) FROM scan_skips WHERE resolved_at IS NULL AND category = 'tag_error'"), 1);

  std::filesystem::remove(broken);
  add_track("a", "Album a", 3);
  const auto events = discovery_test::watch_diagnostic_log();
  sink().clear();
  auto report = local_library_retry_all_scan_skips(core());
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ((*report)["tag_error_retried"], 1);
  EXPECT_EQ((*report)["total_retried"], 1);
  EXPECT_EQ((*report)["drain_processed"], 1);
  EXPECT_EQ((*report)["drain_errors"], 0);
  EXPECT_EQ((*report)["albums_after"], 1);
  EXPECT_TRUE(report->contains("relinked_n"));
  EXPECT_EQ(tracks(), 3) << "the re-read tags are materialised before the answer";
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_skips WHERE resolved_at IS NULL"), 0);

  std::vector<std::string> phases;
  for (const auto& line : events.lines_with("\"bulk_retry_all\"")) {
    phases.push_back(nlohmann::json::parse(line)["data"]["phase"].get<std::string>());
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"bulk_retry_enqueue", "bulk_retry_drain"}));
  bool announced = false;
  for (const auto& payload : sink().payloads_of("local-core:catalog-changed")) {
    announced = announced || payload.find(R"("reason":"bulk_retry_all")") != std::string::npos;
  }
  EXPECT_TRUE(announced) << "the page is told the catalogue changed";
}

TEST_F(ScanSkipCommandsTest, walk_progress_before_any_scan_is_idle) {
  EXPECT_EQ(local_library_get_scan_walk_progress(core()).dump(),
            R"({"phase":"idle","entries_seen":0,"audio_files":0,"iso_skipped":0,"elapsed_secs":0,"current_path":"",)"
            R"("scan_in_progress":false})");
}

}  // namespace
}  // namespace corvane::local_library::commands
