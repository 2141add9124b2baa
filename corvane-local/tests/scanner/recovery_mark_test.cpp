// A scan start that found nothing to recover marks its folder, the next skips the stranded-file
// sweep and the orphaned tag-read requeue while the mark stands, and every write that could give
// them work deletes the mark so the scan after it finds that work.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/engine_fixture.hpp"
#include "corvane-local/scanner/freshness.hpp"
#include "corvane-local/scanner/recovery_mark.hpp"
#include "corvane-local/scanner/session.hpp"

namespace corvane::local::scanner {
namespace {

namespace fs = std::filesystem;

class RecoveryMark : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    clear_scan_cancel(library().scan_session());
    root_ = dir_.path() / "music";
    for (const char* name : {"A/1.flac", "A/2.flac", "B/3.flac"}) {
      fs::create_directories((root_ / name).parent_path());
      std::ofstream(root_ / name) << "audio:" << name;
    }
    folder_ = add_folder_row(root_.string());
    ASSERT_TRUE(library().start_scan_with_relink_mode(folder_, true).ok());
    exec_insert(
        "INSERT INTO tracks(file_id, title, sort_title, status) SELECT id, 'T', 't', 'present' FROM files;"
        "DELETE FROM scan_jobs;");
    ASSERT_TRUE(freshness::commit_source_freshness_after_ingest(library(), folder_, root_.string()).ok());
    first_file_ = scalar<std::int64_t>("SELECT MIN(id) FROM files");
  }

  void scan_start() { ASSERT_TRUE(library().start_scan_with_relink_mode(folder_, false).ok()); }

  bool marked() {
    DbConnectionGuard db = library().connection();
    return recovery_mark::folders_clear(*db, {folder_}).value_or(false);
  }

  std::int64_t open_reads_of(std::int64_t file_id) {
    return scalar<std::int64_t>("SELECT COUNT(*) FROM scan_jobs WHERE job_type = 'read_tags' AND status = 'pending' "
                                "AND file_id = " + std::to_string(file_id));
  }

  fs::path root_;
  std::int64_t folder_ = 0;
  std::int64_t first_file_ = 0;
};

TEST_F(RecoveryMark, a_clean_start_marks_the_folder_and_writes_that_strand_nothing_keep_it) {
  EXPECT_FALSE(marked());
  scan_start();
  EXPECT_TRUE(marked());
  EXPECT_EQ(freshness::decision_label(*freshness::evaluate_freshness(library(), folder_, root_.string())),
            "unchanged");
  const std::string file = std::to_string(first_file_);
  exec_insert("UPDATE files SET size_bytes = size_bytes WHERE id = " + file + ";"
              "UPDATE tracks SET title = 'Other' WHERE file_id = " + file + ";"
              "INSERT INTO scan_jobs(folder_id, file_id, file_path, job_type, status, created_at, updated_at) "
              "VALUES (" + std::to_string(folder_) + ", " + file + ", 'x', 'read_tags', 'pending', 'now', 'now');"
              "UPDATE scan_jobs SET status = 'running';"
              "DELETE FROM scan_jobs WHERE job_type = 'read_tags' AND status = 'complete';");
  EXPECT_TRUE(marked());
  // The mark is one row for every folder; another folder's start adds to it.
  DbConnectionGuard db = library().connection();
  ASSERT_TRUE(recovery_mark::note_folder_clear(*db, folder_ + 7).ok());
  EXPECT_TRUE(recovery_mark::folders_clear(*db, {folder_, folder_ + 7}).value_or(false));
  EXPECT_FALSE(recovery_mark::folders_clear(*db, {folder_, folder_ + 8}).value_or(true));
}

// Each write leaves a present file with no track, no staged tags and no open tag read, or a
// failed tag read the requeue takes: the mark goes with it and the next start queues the read.
TEST_F(RecoveryMark, every_write_that_strands_a_file_or_fails_a_read_clears_the_mark_and_the_next_start_finds_it) {
  const std::string file = std::to_string(first_file_);
  const std::string other = std::to_string(first_file_ + 1);
  const std::string untracked = "DELETE FROM tracks WHERE file_id = " + file + ";";
  const std::string open_read =
      "INSERT INTO scan_jobs(folder_id, file_id, file_path, job_type, status, created_at, updated_at) VALUES (" +
      std::to_string(folder_) + ", " + file + ", 'x', 'read_tags', 'running', 'now', 'now');";
  struct Case {
    const char* name;
    std::string before;  // the file without a track, still accounted for; then marked
    std::string strand;
  };
  const Case cases[] = {
      {"track deleted", "", untracked},
      {"track moved to a set-aside file",
       "UPDATE files SET status = 'missing' WHERE id = " + other + "; DELETE FROM tracks WHERE file_id = " + other,
       "UPDATE tracks SET file_id = " + other + " WHERE file_id = " + file},
      {"set-aside file present again", untracked + "UPDATE files SET status = 'missing' WHERE id = " + file,
       "UPDATE files SET status = 'present' WHERE id = " + file},
      {"staged tags dropped before a track was made",
       untracked + "INSERT INTO staged_tags(file_id, folder_id, tags_json) VALUES (" + file + ", " +
           std::to_string(folder_) + ", '{}')",
       "DELETE FROM staged_tags"},
      {"open read failed", untracked + open_read,
       "UPDATE scan_jobs SET status = 'failed', last_error = 'abandoned_by_fence'"},
      {"open read completed without a track", untracked + open_read, "UPDATE scan_jobs SET status = 'complete'"},
      {"open read deleted", untracked + open_read, "DELETE FROM scan_jobs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec_insert("DELETE FROM scan_jobs; DELETE FROM staged_tags; DELETE FROM tracks;"
                "UPDATE files SET status = 'present';"
                "INSERT INTO tracks(file_id, title, sort_title, status) SELECT id, 'T', 't', 'present' FROM files;");
    if (!c.before.empty()) exec_insert(c.before);
    {
      DbConnectionGuard db = library().connection();
      ASSERT_TRUE(recovery_mark::note_folder_clear(*db, folder_).ok());
    }
    exec_insert(c.strand);
    EXPECT_FALSE(marked());
    scan_start();
    EXPECT_EQ(open_reads_of(first_file_), 1);
    EXPECT_FALSE(marked()) << "a start that found work leaves no mark";
  }
}

TEST_F(RecoveryMark, a_new_present_file_without_a_read_clears_the_mark) {
  scan_start();
  ASSERT_TRUE(marked());
  std::ofstream(root_ / "B" / "4.flac") << "audio:B/4";
  const auto added = add_file_row(folder_, (root_ / "B" / "4.flac").string());
  EXPECT_FALSE(marked());
  scan_start();
  EXPECT_EQ(open_reads_of(added), 1);
}

TEST_F(RecoveryMark, the_look_after_a_scan_marks_only_a_folder_with_nothing_to_recover) {
  const std::string file = std::to_string(first_file_);
  exec_insert("DELETE FROM tracks WHERE file_id = " + file);
  ASSERT_TRUE(recovery_mark::note_folders_with_nothing_to_recover(library(), {folder_}).ok());
  EXPECT_FALSE(marked()) << "a stranded file";
  exec_insert("INSERT INTO scan_jobs(folder_id, file_id, file_path, job_type, status, last_error, created_at, "
              "updated_at) VALUES (" + std::to_string(folder_) + ", " + file +
              ", 'x', 'read_tags', 'failed', 'abandoned_by_fence', 'now', 'now')");
  ASSERT_TRUE(recovery_mark::note_folders_with_nothing_to_recover(library(), {folder_}).ok());
  EXPECT_FALSE(marked()) << "a failed read the requeue takes";
  exec_insert("UPDATE scan_jobs SET status = 'pending'");
  ASSERT_TRUE(recovery_mark::note_folders_with_nothing_to_recover(library(), {folder_}).ok());
  EXPECT_TRUE(marked()) << "the file's read is open again";
}

}  // namespace
}  // namespace corvane::local::scanner
