#include <gtest/gtest.h>

#include "corvane-local/edits/album_retag.hpp"
#include "support/engine_fixture.hpp"

namespace corvane::local {
namespace {

class AlbumRetagTest : public testing::EngineTest {
 protected:
  std::int64_t add_album(const std::string& title) {
    return exec_insert("INSERT INTO albums(title, sort_title, created_at, updated_at) VALUES ('" + title +
                       "', '" + title + "', 'x', 'x')");
  }
  void add_track(std::int64_t file_id, std::int64_t album_id, const std::string& status = "present") {
    exec_insert("INSERT INTO tracks(file_id, title, sort_title, album_id, status, created_at, updated_at) "
                "VALUES (" +
                std::to_string(file_id) + ", 't', 't', " + std::to_string(album_id) + ", '" + status +
                "', 'x', 'x')");
  }
};

TEST_F(AlbumRetagTest, QueuesOnePendingReadPerPresentFileAndReportsFoldersInFirstOrder) {
  const auto f1 = add_folder_row("/a");
  const auto f2 = add_folder_row("/b");
  const auto f3 = add_folder_row("/c");
  const auto album = add_album("Album");
  const auto other_album = add_album("Other");
  // File ids ascend in insertion order: folders first appear as b, a, c.
  const auto b1 = add_file_row(f2, "/b/1.flac");
  const auto a1 = add_file_row(f1, "/a/1.flac");
  const auto b2 = add_file_row(f2, "/b/2.flac");
  const auto c1 = add_file_row(f3, "/c/1.flac");
  const auto gone = add_file_row(f1, "/a/gone.flac", "missing");
  const auto missing_track = add_file_row(f1, "/a/missing-track.flac");
  const auto elsewhere = add_file_row(f1, "/a/other.flac");
  for (auto id : {b1, a1, b2, c1, gone}) add_track(id, album);
  add_track(missing_track, album, "missing");
  add_track(elsewhere, other_album);
  const auto running = add_job("read_tags", f2, b1, "/b/1.flac", 1, 3, "running");
  const auto failed = add_job("read_tags", f1, a1, "/a/1.flac", 3, 3, "failed");
  const auto artwork = add_job("extract_artwork", f1, a1, "/a/1.flac");

  testing::EventRecorder events;
  auto queued = album_retag::start_force_retag_album(library(), album);
  ASSERT_TRUE(queued.ok()) << queued.error().message;
  EXPECT_EQ(queued->files, 4u);
  EXPECT_EQ(queued->folder_ids, (std::vector<std::int64_t>{f2, f1, f3}));

  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM scan_jobs WHERE id IN (" + std::to_string(running) +
                                 "," + std::to_string(failed) + ")"),
            0);
  EXPECT_EQ(job_status(artwork), "pending");
  EXPECT_EQ(scalar("SELECT group_concat(file_id) FROM (SELECT file_id FROM scan_jobs WHERE "
                   "job_type = 'read_tags' AND status = 'pending' AND attempt_count = 0 "
                   "AND created_at = updated_at ORDER BY file_id)"),
            std::to_string(b1) + "," + std::to_string(a1) + "," + std::to_string(b2) + "," +
                std::to_string(c1));
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(DISTINCT created_at) FROM scan_jobs WHERE job_type = 'read_tags'"), 1);
  const auto logged = events.with_message_prefix("reread_album:");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].field("files"), "4");
  EXPECT_EQ(logged[0].field("folders"), "3");
}

TEST_F(AlbumRetagTest, AlbumWithoutPresentTracksQueuesNothing) {
  const auto folder = add_folder_row("/a");
  const auto album = add_album("Gone");
  add_track(add_file_row(folder, "/a/1.flac", "missing"), album);
  add_track(add_file_row(folder, "/a/2.flac"), album, "missing");
  for (std::int64_t id : {album, album + 100}) {
    auto queued = album_retag::start_force_retag_album(library(), id);
    ASSERT_TRUE(queued.ok());
    EXPECT_EQ(queued->files, 0u);
    EXPECT_TRUE(queued->folder_ids.empty());
  }
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM scan_jobs"), 0);
}

}  // namespace
}  // namespace corvane::local
