#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/engine_fixture.hpp"
#include "corvane-local/scan_skips/scan_skips.hpp"
#include "corvane-local/scan_skips/scan_skips_json.hpp"
#include "corvane-local/scan_skips/scan_skips_walk.hpp"

namespace corvane::local {
namespace {

using scan_skips::ScanSkipCategory;
using testing::EngineTest;

TEST(ScanSkipCategories, ReasonCodesAndIoErrorsMapToTheirCategories) {
  const std::vector<std::pair<std::string, ScanSkipCategory>> codes = {
      {"watchdog", ScanSkipCategory::Timeout},       {"dir_timeout", ScanSkipCategory::Timeout},
      {"tag_parse_parked", ScanSkipCategory::TagError}, {"permission_denied", ScanSkipCategory::Permission},
      {"not_found", ScanSkipCategory::Unreadable},   {"Timeout", ScanSkipCategory::Other},
      {"walk_apply", ScanSkipCategory::Other}};
  for (const auto& [code, category] : codes) {
    EXPECT_EQ(scan_skips::category_from_reason_code(code), category) << code;
  }
  const std::vector<std::pair<std::string, ScanSkipCategory>> errors = {
      {"Operation timed out (os error 60)", ScanSkipCategory::Timeout},
      {"Permission denied (os error 13)", ScanSkipCategory::Permission},
      {"access DENIED", ScanSkipCategory::Permission},
      {"No such file or directory (os error 2)", ScanSkipCategory::Unreadable}};
  for (const auto& [text, category] : errors) {
    EXPECT_EQ(scan_skips::category_for_io_error(text), category) << text;
  }
}

TEST(ScanSkipDetail, ListedDetailIsCutByCharactersPast512) {
  EXPECT_EQ(scan_skips::truncate_scan_skip_reason_detail(std::nullopt), std::nullopt);
  const std::string exact(512, 'a');
  EXPECT_EQ(scan_skips::truncate_scan_skip_reason_detail(exact), exact);
  EXPECT_EQ(scan_skips::truncate_scan_skip_reason_detail(std::string(513, 'a')),
            std::string(511, 'a') + "\u2026");
  std::string two_byte;
  for (int i = 0; i < 600; ++i) two_byte += "\u00e9";
  const auto cut = scan_skips::truncate_scan_skip_reason_detail(two_byte);
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, two_byte.substr(0, 511 * 2) + "\u2026");
}

class ScanSkipLedgerTest : public EngineTest {
 protected:
  void record(const std::string& path, const std::string& code, ScanSkipCategory category,
              std::optional<std::int64_t> run = std::nullopt, const std::string& detail = "d") {
    auto recorded = scan_skips::record_scan_skip(library(), run, path, code, detail, category);
    ASSERT_TRUE(recorded.ok()) << recorded.error().message;
  }
  std::int64_t open_rows() {
    return scalar<std::int64_t>("SELECT COUNT(*) FROM scan_skips WHERE resolved_at IS NULL");
  }
  std::int64_t skip_id(const std::string& path) {
    return scalar<std::int64_t>("SELECT id FROM scan_skips WHERE resolved_at IS NULL AND file_path = '" +
                                path + "'");
  }
};

TEST_F(ScanSkipLedgerTest, RecordingAnOpenPathUpdatesItAndAResolvedPathOpensANewRow) {
  record("/m/a.flac", "tag_parse", ScanSkipCategory::TagError);
  const auto first_seen = scalar("SELECT first_seen_at FROM scan_skips");
  const auto id = skip_id("/m/a.flac");
  record("/m/a.flac", "watchdog", ScanSkipCategory::Timeout, 5, "later");
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM scan_skips"), 1);
  EXPECT_EQ(scalar("SELECT first_seen_at FROM scan_skips"), first_seen);
  EXPECT_EQ(skip_reason("/m/a.flac"), "watchdog/timeout");
  EXPECT_EQ(scalar<std::int64_t>("SELECT scan_run_id FROM scan_skips"), 5);
  EXPECT_LE(first_seen, scalar("SELECT last_seen_at FROM scan_skips"));

  ASSERT_TRUE(scan_skips::resolve_scan_skip_for_path(library(), "/m/a.flac").ok());
  record("/m/a.flac", "tag_parse", ScanSkipCategory::TagError);
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM scan_skips"), 2);
  EXPECT_GT(skip_id("/m/a.flac"), id);
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM scan_skips WHERE id = " + std::to_string(id) +
                                 " AND resolved_at IS NOT NULL"),
            1);
}

TEST_F(ScanSkipLedgerTest, BlankAndIgnoredPathsAreNotRecordedExceptDirectoryTimeouts) {
  record("   ", "walk_prepare", ScanSkipCategory::Unreadable);
  record("/m/.hidden.flac", "walk_prepare", ScanSkipCategory::Unreadable);
  record("/m/cover.jpg", "walk_prepare", ScanSkipCategory::Unreadable);
  EXPECT_EQ(open_rows(), 0);
  record("/m/.hidden.flac", "dir_timeout", ScanSkipCategory::Timeout);
  record("/m/Slow Folder", "dir_timeout", ScanSkipCategory::Timeout);
  EXPECT_EQ(open_rows(), 2);
}

TEST_F(ScanSkipLedgerTest, GatedUnstableMarkerCarriesTheFirstActiveFolderRun) {
  ASSERT_TRUE(scan_skips::record_post_scan_gated_unstable(library(), {}).ok());
  EXPECT_EQ(open_rows(), 0);
  scan_skips::set_active_scan_run_map(library().scan_session(), {{9, 41}});
  ASSERT_TRUE(scan_skips::record_post_scan_gated_unstable(library(), {7, 9}).ok());
  scan_skips::clear_active_scan_run_map(library().scan_session());
  EXPECT_EQ(skip_reason("<scan_batch:2>"), "post_scan_gated_unstable/other");
  EXPECT_EQ(scalar<std::int64_t>("SELECT scan_run_id FROM scan_skips"), 41);
  EXPECT_FALSE(scan_skips::active_scan_run_id(library().scan_session(), 9));
}

TEST_F(ScanSkipLedgerTest, RetryQueuesOneJobOnlyForAnOpenSkipOfAKnownFile) {
  const auto folder = add_folder_row("/m");
  const auto file = add_file_row(folder, "/m/a.flac");
  record("/m/a.flac", "tag_parse", ScanSkipCategory::TagError);
  record("/m/unknown.flac", "tag_parse", ScanSkipCategory::TagError);
  const auto known = skip_id("/m/a.flac");
  const auto unknown = skip_id("/m/unknown.flac");

  for (std::int64_t id : {unknown, std::int64_t{9999}}) {
    auto retried = scan_skips::retry_scan_skip(library(), id);
    ASSERT_TRUE(retried.ok());
    EXPECT_FALSE(*retried) << id;
  }
  auto retried = scan_skips::retry_scan_skip(library(), known);
  ASSERT_TRUE(retried.ok());
  EXPECT_TRUE(*retried);
  EXPECT_EQ(scalar("SELECT folder_id || '/' || file_id || '/' || file_path || '/' || status || '/' || "
                   "job_type FROM scan_jobs"),
            std::to_string(folder) + "/" + std::to_string(file) + "//m/a.flac/pending/read_tags");
  auto again = scan_skips::retry_scan_skip(library(), known);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM scan_jobs"), 1);
  EXPECT_EQ(skip_id("/m/unknown.flac"), unknown);
}

TEST_F(ScanSkipLedgerTest, AutomaticTagErrorPassLeavesParkedRowsForTheTerminalPass) {
  testing::EventRecorder events;
  const auto folder = add_folder_row("/m");
  add_file_row(folder, "/m/parked.dsf");
  add_file_row(folder, "/m/bad.flac");
  add_file_row(folder, "/m/slow.flac");
  auto none = scan_skips::retry_all_unresolved_timeout_scan_skips(library());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0u);
  EXPECT_TRUE(events.with_message_prefix("post-scan").empty());

  record("/m/parked.dsf", "tag_parse_parked", ScanSkipCategory::TagError);
  record("/m/bad.flac", "tag_parse", ScanSkipCategory::TagError);
  record("/m/slow.flac", "watchdog", ScanSkipCategory::Timeout);
  auto tag_errors = scan_skips::retry_all_unresolved_tag_error_scan_skips(library());
  ASSERT_TRUE(tag_errors.ok());
  EXPECT_EQ(*tag_errors, 1u);
  EXPECT_EQ(open_rows(), 2);
  EXPECT_EQ(events.count("post-scan tag_error retry pass enqueued read_tags job(s)"), 1u);
  auto terminal = scan_skips::retry_all_tag_error_scan_skips_including_terminal(library());
  ASSERT_TRUE(terminal.ok());
  EXPECT_EQ(*terminal, 1u);
  auto timeouts = scan_skips::retry_all_unresolved_timeout_scan_skips(library());
  ASSERT_TRUE(timeouts.ok());
  EXPECT_EQ(*timeouts, 1u);
  EXPECT_EQ(open_rows(), 0);
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM scan_jobs WHERE job_type = 'read_tags'"), 3);
}

TEST_F(ScanSkipLedgerTest, SummariesCountOpenRowsPerCategoryAndPerScanRun) {
  record("/m/a.flac", "tag_parse", ScanSkipCategory::TagError, 1);
  record("/m/b.flac", "watchdog", ScanSkipCategory::Timeout, 2);
  record("/m/c.flac", "moved_ambiguous", ScanSkipCategory::Other, 3);
  record("/m/d.flac", "not_found", ScanSkipCategory::Unreadable);
  record("/m/e.flac", "tag_parse", ScanSkipCategory::TagError, 1);
  ASSERT_TRUE(scan_skips::resolve_scan_skip_for_path(library(), "/m/e.flac").ok());

  auto all = scan_skips::scan_skip_summary_unresolved(library());
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, (scan_skips::ScanSkipSummary{1, 1, 1, 0, 1}));
  auto none = scan_skips::scan_skip_summary_unresolved_for_scan_runs(library(), {});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, scan_skips::ScanSkipSummary{});
  auto two_runs = scan_skips::scan_skip_summary_unresolved_for_scan_runs(library(), {1, 2});
  ASSERT_TRUE(two_runs.ok());
  EXPECT_EQ(*two_runs, (scan_skips::ScanSkipSummary{0, 1, 1, 0, 0}));
  EXPECT_EQ(scan_skips::to_json(*two_runs).dump(),
            R"({"other":0,"permission":0,"tag_error":1,"timeout":1,"unreadable":0})");
  auto count = scan_skips::count_unresolved_scan_skips(library());
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 4u);
}

TEST_F(ScanSkipLedgerTest, OnlySkipsOfPresentFilesWithPresentTracksAreResolvedAsRecovered) {
  const auto folder = add_folder_row("/m");
  struct Case {
    std::string path;
    std::optional<std::string> file_status;  // no file row when unset
    std::optional<std::string> track_status;  // no track row when unset
    bool resolved;
  };
  const std::vector<Case> cases = {
      {"/m/indexed.flac", "present", "present", true},
      {"/m/no_track.flac", "present", std::nullopt, false},
      {"/m/missing_file.flac", "missing", "present", false},
      {"/m/missing_track.flac", "present", "missing", false},
      {"/m/no_file.flac", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    if (c.file_status) {
      const auto file = add_file_row(folder, c.path, *c.file_status);
      if (c.track_status) {
        exec_insert("INSERT INTO tracks(file_id, title, sort_title, status) VALUES (" + std::to_string(file) +
                    ", 't', 't', '" + *c.track_status + "')");
      }
    }
    record(c.path, "tag_parse", ScanSkipCategory::TagError);
  }
  // A row resolved earlier keeps its date.
  exec_insert("UPDATE scan_skips SET resolved_at = 'earlier' WHERE file_path = '/m/no_file.flac'");

  auto resolved = scan_skips::resolve_recovered_scan_skips(library());
  ASSERT_TRUE(resolved.ok()) << resolved.error().message;
  EXPECT_EQ(*resolved, 1u);
  for (const auto& c : cases) {
    if (c.path == "/m/no_file.flac") continue;
    EXPECT_EQ(scalar<std::int64_t>("SELECT resolved_at IS NOT NULL FROM scan_skips WHERE file_path = '" + c.path +
                                   "'"),
              c.resolved ? 1 : 0)
        << c.path;
  }
  EXPECT_EQ(scalar("SELECT resolved_at FROM scan_skips WHERE file_path = '/m/no_file.flac'"), "earlier");
}

TEST_F(ScanSkipLedgerTest, ListingIsNewestFirstWithTiesByHigherId) {
  exec_insert(
      "INSERT INTO scan_skips(file_path, reason_code, reason_detail, category, first_seen_at, "
      "last_seen_at) VALUES ('/old', 'x', NULL, 'other', 't', '2025-01-01T00:00:00+00:00'), "
      "('/tie1', 'x', 'd', 'other', 't', '2025-02-01T00:00:00+00:00'), "
      "('/tie2', 'x', 'd', 'other', 't', '2025-02-01T00:00:00+00:00')");
  auto rows = scan_skips::list_unresolved_scan_skips(library(), 10, 0);
  ASSERT_TRUE(rows.ok());
  std::vector<std::string> paths;
  for (const auto& row : *rows) paths.push_back(row.file_path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/tie2", "/tie1", "/old"}));
  EXPECT_EQ(scan_skips::to_json(rows->back())["reason_detail"], nullptr);
  auto paged = scan_skips::list_unresolved_scan_skips(library(), 1, 1);
  ASSERT_TRUE(paged.ok());
  ASSERT_EQ(paged->size(), 1u);
  EXPECT_EQ(paged->front().file_path, "/tie1");
  auto empty = scan_skips::list_unresolved_scan_skips(library(), 0, 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST_F(ScanSkipLedgerTest, AttentionSummaryCountsPerExistingFolder) {
  const auto folder = add_folder_row("/m");
  add_file_row(folder, "/m/a.flac");
  add_file_row(folder, "/m/b.flac", "missing");
  add_file_row(folder, "/m/c.flac", "error");
  // A file whose key differs from its path is found by either.
  exec_insert("INSERT INTO files(folder_id, absolute_path, path_key, relative_path, file_name, extension, "
              "size_bytes, modified_at) VALUES (" + std::to_string(folder) +
              ", '/m/D.flac', 'key:d.flac', 'r', 'f', 'flac', 1, 'x')");
  const auto other = add_folder_row("/n");
  add_file_row(other, "/n/e.flac");
  record("/m/a.flac", "tag_parse", ScanSkipCategory::TagError);
  record("key:d.flac", "tag_parse", ScanSkipCategory::TagError);
  record("/m/D.flac", "watchdog", ScanSkipCategory::Timeout);
  record("/n/e.flac", "tag_parse", ScanSkipCategory::TagError);
  record("/elsewhere/x.flac", "tag_parse", ScanSkipCategory::TagError);
  auto summary = scan_skips::per_source_attention_summary(library(), {folder + 100, folder});
  ASSERT_TRUE(summary.ok()) << summary.error().message;
  ASSERT_EQ(summary->size(), 1u);
  const auto json = scan_skips::to_json(summary->front());
  EXPECT_EQ(json, nlohmann::json::parse(R"({"folder_id":)" + std::to_string(folder) +
                                        R"(,"label":null,"root_path":"/m","unresolved_skips":3,)"
                                        R"("file_errors":1,"missing_files":1})"));
  EXPECT_FALSE(json.contains("last_verified_at"));
}

}  // namespace
}  // namespace corvane::local
