#include <gtest/gtest.h>

#include <string>

#include "support/engine_fixture.hpp"
#include "corvane-local/scanner/tags/folder_gate.hpp"

namespace corvane::local::scanner::tags {
namespace {

constexpr const char* kGateMessage =
    "folder materialize gate: pending read_tags reached zero — deferring to chunked sweep";

class FolderGatePersist : public testing::EngineTest {
 protected:
  jobs::ClaimedJob running_job(std::int64_t folder, std::int64_t file, const std::string& path) {
    jobs::ClaimedJob job;
    job.id = add_job("read_tags", folder, file, path, 0, 3, "running");
    job.job_type = "read_tags";
    job.folder_id = folder;
    job.file_id = file;
    job.file_path = path;
    return job;
  }

  Status persist(const jobs::ClaimedJob& job, std::int64_t file, std::int64_t folder, const std::string& path) {
    DbConnectionGuard db = library().connection();
    auto transaction = sqlite::Transaction::begin(*db);
    if (!transaction) return std::move(transaction).error();
    TrackTags tags;
    tags.title = "t";
    if (auto persisted = persist_read_tags_with_folder_gate_in_transaction(*db, job, file, folder, path, tags);
        !persisted) {
      return persisted;
    }
    return transaction->commit();
  }
};

TEST_F(FolderGatePersist, OnlyTheLastOpenFileOfAFolderAnnouncesTheSweep) {
  const std::int64_t folder = add_folder_row("/m");
  const std::int64_t first = add_file_row(folder, "/m/a/1.flac");
  const std::int64_t second = add_file_row(folder, "/m/a/2.flac");
  const auto first_job = running_job(folder, first, "/m/a/1.flac");
  const auto second_job = running_job(folder, second, "/m/a/2.flac");
  exec_insert("INSERT INTO scan_skips(file_path, reason_code, reason_detail, category, first_seen_at, last_seen_at) "
              "VALUES ('/m/a/1.flac', 'tag_read', 'd', 'tag_error', 'x', 'x')");
  testing::EventRecorder events;

  ASSERT_TRUE(persist(first_job, first, folder, "/m/a/1.flac"));
  EXPECT_EQ(events.count(kGateMessage), 0u);
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM scan_skips WHERE resolved_at IS NULL"), 0);
  ASSERT_TRUE(persist(second_job, second, folder, "/m/a/2.flac"));
  EXPECT_EQ(events.count(kGateMessage), 1u);
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM staged_tags"), 2);
  EXPECT_EQ(job_status(first_job.id), "complete");
}

TEST_F(FolderGatePersist, FailedStagingRunsNoLaterStep) {
  const std::int64_t folder = add_folder_row("/m");
  const std::int64_t file = add_file_row(folder, "/m/a/1.flac");
  const auto job = running_job(folder, file, "/m/a/1.flac");
  exec_insert("CREATE TRIGGER refuse_stage BEFORE INSERT ON staged_tags BEGIN SELECT RAISE(ABORT, 'refused'); END");
  testing::EventRecorder events;
  auto persisted = persist(job, file, folder, "/m/a/1.flac");
  ASSERT_FALSE(persisted);
  EXPECT_NE(persisted.error().message.find("refused"), std::string::npos);
  EXPECT_EQ(job_status(job.id), "running");
  EXPECT_EQ(events.count(kGateMessage), 0u);
}

TEST(FolderGateCache, ResetEmptiesTheDecisionCacheToo) {
  reset_folder_consensus_cache();
  store_folder_album_decision("/m/a", "album", {"A", false});
  store_folder_album_decision("/m/a", "album", {"B", true});
  EXPECT_EQ(cached_folder_album_decision("/m//a", "album"), (FolderAlbumDecision{"B", true}));
  EXPECT_FALSE(cached_folder_album_decision("/m/a", "other"));
  reset_folder_consensus_cache();
  EXPECT_FALSE(cached_folder_album_decision("/m/a", "album"));
}

}  // namespace
}  // namespace corvane::local::scanner::tags
