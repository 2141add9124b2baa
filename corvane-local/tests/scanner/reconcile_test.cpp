// Files set aside as missing, put back, and the accounting of a scan.

#include <gtest/gtest.h>

#include "corvane-local/catalog/model.hpp"
#include "corvane-local/scanner/scan_reconciliation.hpp"
#include "support/engine_fixture.hpp"

namespace corvane::local {
namespace {

class Reconciliation : public testing::EngineTest {};

TEST_F(Reconciliation, setting_aside_marks_file_and_tracks_and_keeps_one_open_skip) {
  const auto folder = add_folder_row("/music");
  const auto bare = add_file_row(folder, "/music/bare.flac");
  const auto with_track = add_file_row(folder, "/music/track.flac");
  exec_insert("INSERT INTO tracks(file_id, title, sort_title, status) VALUES (" +
              std::to_string(with_track) + ", 'T', 't', 'present')");
  ASSERT_TRUE(library().set_aside_missing_file(bare, "/music/bare.flac", "walk_reconcile").ok());
  ASSERT_TRUE(library().set_aside_missing_file(with_track, "/music/track.flac", "freshness_sample").ok());
  ASSERT_TRUE(library().set_aside_missing_file(with_track, "/music/track.flac", "walk_reconcile").ok());

  EXPECT_EQ(scalar("SELECT group_concat(status) FROM files"), "missing,missing");
  EXPECT_EQ(scalar("SELECT status FROM tracks"), "missing");
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM scan_skips WHERE file_path = '/music/track.flac'"), 1);
  EXPECT_EQ(scalar("SELECT reason_code || '|' || category || '|' || reason_detail FROM scan_skips "
                   "WHERE file_path = '/music/track.flac'"),
            "not_found|unreadable|set aside at walk_reconcile");
}

TEST_F(Reconciliation, retrying_missing_files_puts_them_back_with_a_tag_read_each) {
  EXPECT_EQ(library().retry_all_missing_files().value_or(99), 0u);
  const auto a = add_folder_row("/a");
  const auto b = add_folder_row("/b");
  const auto one = add_file_row(a, "/a/1.flac");
  add_file_row(a, "/a/2.flac");
  add_file_row(b, "/b/3.flac");
  add_file_row(b, "/b/present.flac");
  exec_insert("INSERT INTO tracks(file_id, title, sort_title, status) VALUES (" + std::to_string(one) +
              ", 'T', 't', 'present')");
  for (const char* path : {"/a/1.flac", "/a/2.flac", "/b/3.flac"}) {
    const auto id = scalar<std::int64_t>(std::string("SELECT id FROM files WHERE absolute_path = '") + path + "'");
    ASSERT_TRUE(library().set_aside_missing_file(id, path, "walk_reconcile").ok());
  }

  auto retried = library().retry_all_missing_files();
  ASSERT_TRUE(retried.ok()) << retried.error().message;
  EXPECT_EQ(*retried, 3u);
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM files WHERE status = 'present'"), 4);
  EXPECT_EQ(scalar("SELECT status FROM tracks"), "present");
  EXPECT_EQ(scalar("SELECT group_concat(folder_id || ':' || file_path, ' ') FROM "
                   "(SELECT * FROM scan_jobs WHERE job_type = 'read_tags' AND status = 'pending' ORDER BY file_id)"),
            std::to_string(a) + ":/a/1.flac " + std::to_string(a) + ":/a/2.flac " + std::to_string(b) +
                ":/b/3.flac");
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM scan_skips WHERE resolved_at IS NULL"), 0);
}

TEST_F(Reconciliation, open_tag_reading_work_is_the_reported_gap) {
  const auto folder = add_folder_row("/music");
  for (int i = 0; i < 120; ++i) {
    const auto file = add_file_row(folder, "/music/" + std::to_string(i) + ".flac");
    add_job("read_tags", folder, file, "/music/" + std::to_string(i) + ".flac");
  }
  auto report = library().compute_scan_reconciliation({folder}, 120, 0, 0);
  ASSERT_TRUE(report.ok()) << report.error().message;
  EXPECT_EQ(report->pending_read, 120);
  EXPECT_EQ(report->delta, 120);
  EXPECT_EQ(report->indexed, 0);
  EXPECT_EQ(report->missing_files.size(), 50u);

  auto no_folders = library().compute_scan_reconciliation({}, 5, 1, 1);
  ASSERT_TRUE(no_folders.ok());
  EXPECT_EQ(no_folders->pending_read, 0);
  EXPECT_EQ(no_folders->indexed, 3);
  EXPECT_EQ(no_folders->delta, 0);
  EXPECT_TRUE(no_folders->missing_files.empty());
}

TEST_F(Reconciliation, skipped_walk_row_counts_every_present_file_as_found_and_skipped) {
  const auto folder = add_folder_row("/music");
  auto run = library().record_freshness_only_scan_run(folder, 812);
  ASSERT_TRUE(run.ok()) << run.error().message;
  EXPECT_EQ(run->status, "complete");
  EXPECT_EQ(run->files_found, 812);
  EXPECT_EQ(run->files_skipped, 812);
  EXPECT_EQ(run->files_added + run->files_updated + run->files_failed + run->files_removed +
                run->dirs_skipped,
            0);
  EXPECT_EQ(run->finished_at, std::optional<std::string>(run->started_at));
}

TEST_F(Reconciliation, gaps_are_recorded_against_the_running_scan_of_their_folder) {
  const auto folder = add_folder_row("/music");
  const auto file = add_file_row(folder, "/music/a.flac");
  auto handled = library().record_reconciliation_gaps({{file, "/music/a.flac"}, {999, "/music/gone.flac"}},
                                                      "no track after scan");
  ASSERT_TRUE(handled.ok()) << handled.error().message;
  EXPECT_EQ(*handled, 2u);
  EXPECT_EQ(skip_reason("/music/gone.flac"), "reconciliation_gap/other");
  EXPECT_EQ(library().count_files_with_error_status().value_or(-1), 0);
}

}  // namespace
}  // namespace corvane::local
