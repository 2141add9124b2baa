#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/engine_fixture.hpp"
#include "corvane-local/scanner/tags/folder_gate.hpp"

namespace corvane::local::scanner::tags {
namespace {

constexpr const char* kGateMessage =
    "folder materialize gate: pending read_tags reached zero — deferring to chunked sweep";

class FolderGatePersist : public testing::EngineTest {
 protected:
  FolderGate& gate() { return library().inner()->folder_gate; }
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
    if (auto persisted = gate().persist_read_tags_with_folder_gate_in_transaction(library().scan_session(), *db, job,
                                                                                  file, folder, path, tags);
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

// A drain reading beside a folder's walk may empty the folder's queue before the walk has
// queued its last files: the announcement waits for the walk's end, and is made once, by
// whichever of the walk's end and the folder's last stored file comes later.
TEST_F(FolderGatePersist, AFolderBeingWalkedAnnouncesItsSweepOnceAfterTheWalk) {
  struct Case {
    std::string name;
    bool queued_after_emptying;  // the walk queues one more file after the queue emptied
    std::size_t at_walk_end;     // announcements when the walk ends
    std::size_t in_the_end;      // after the last file is stored
  };
  const Case cases[] = {
      {"emptied during the walk", false, 1, 1},
      {"filled again before the walk ended", true, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t folder = add_folder_row("/m/" + c.name);
    const std::string path = "/m/" + c.name + "/1.flac";
    const std::int64_t file = add_file_row(folder, path);
    const auto job = running_job(folder, file, path);
    testing::EventRecorder events;
    gate().hold_sweep_announcement_during_walk(folder, 7);
    EXPECT_EQ(gate().note_tags_read_beside_walk(folder), std::optional<std::int64_t>(7));
    EXPECT_TRUE(gate().tags_read_beside_walk(folder));
    ASSERT_TRUE(persist(job, file, folder, path));
    EXPECT_EQ(events.count(kGateMessage), 0u);
    std::optional<jobs::ClaimedJob> later;
    std::int64_t later_file = 0;
    const std::string later_path = "/m/" + c.name + "/2.flac";
    if (c.queued_after_emptying) {
      later_file = add_file_row(folder, later_path);
      later = running_job(folder, later_file, later_path);
    }
    {
      DbConnectionGuard db = library().connection();
      ASSERT_TRUE(gate().release_sweep_announcement_after_walk(*db, folder));
    }
    EXPECT_EQ(events.count(kGateMessage), c.at_walk_end);
    EXPECT_FALSE(gate().tags_read_beside_walk(folder));
    if (later) {
      ASSERT_TRUE(persist(*later, later_file, folder, later_path));
    }
    EXPECT_EQ(events.count(kGateMessage), c.in_the_end);
  }
}

TEST_F(FolderGatePersist, AWalkThatNeverEmptiedItsQueueAnnouncesNothingAtItsEnd) {
  const std::int64_t folder = add_folder_row("/m");
  const std::int64_t file = add_file_row(folder, "/m/a/1.flac");
  (void)running_job(folder, file, "/m/a/1.flac");
  testing::EventRecorder events;
  gate().hold_sweep_announcement_during_walk(folder, 7);
  {
    DbConnectionGuard db = library().connection();
    ASSERT_TRUE(gate().release_sweep_announcement_after_walk(*db, folder));
  }
  EXPECT_EQ(events.count(kGateMessage), 0u);
  // Once the walk is over, no drain is said to read beside it.
  EXPECT_FALSE(gate().note_tags_read_beside_walk(folder));
  EXPECT_FALSE(gate().tags_read_beside_walk(folder));
}

TEST(FolderGateCache, ResetEmptiesTheDecisionCacheToo) {
  FolderGate gate;
  gate.store_folder_album_decision("/m/a", "album", {"A", false});
  gate.store_folder_album_decision("/m/a", "album", {"B", true});
  EXPECT_EQ(gate.cached_folder_album_decision("/m//a", "album"), (FolderAlbumDecision{"B", true}));
  EXPECT_FALSE(gate.cached_folder_album_decision("/m/a", "other"));
  gate.reset_folder_consensus_cache();
  EXPECT_FALSE(gate.cached_folder_album_decision("/m/a", "album"));
}

// Each file's snapshot comes back as it went in, whatever its texts hold, while files with the
// same album-relevant tags share one stored snapshot.
TEST(FolderGateCache, SnapshotsComeBackAsStored) {
  struct Case {
    const char* path;
    std::optional<std::string> album;
    std::vector<std::string> artists;
    std::optional<std::string> album_artist;
    bool compilation;
    FolderTagSnapshot expected;
  };
  const std::string long_title(300, 't');
  const std::string long_artist(200, 'p');
  const std::string with_nul("A\0B", 3);
  const std::vector<Case> cases = {
      {"/m/a/1.flac", "", {}, std::nullopt, false, {"", {}, std::nullopt, false}},
      {"/m/a/2.flac", with_nul, {"X", " Y "}, "Z", true, {with_nul, {"X", "Y"}, "Z", true}},
      {"/m/a/3.flac", with_nul, {"X", "Y"}, "Z", true, {with_nul, {"X", "Y"}, "Z", true}},
      {"/m/a/4.flac", with_nul, {"X", "Y"}, "Z", false, {with_nul, {"X", "Y"}, "Z", false}},
      {"/m/b/1.flac", long_title, {long_artist, "q"}, long_artist, false, {long_title, {long_artist, "q"}, long_artist, false}},
      {"/m/b/2.flac", std::nullopt, {"Y", "X"}, "  ", false, {"b", {"Y", "X"}, std::nullopt, false}},
  };
  FolderGate gate;
  for (const auto& c : cases) {
    TrackTags tags;
    tags.album = c.album;
    tags.artists = c.artists;
    tags.album_artist = c.album_artist;
    tags.is_compilation = c.compilation;
    gate.store_folder_tag_snapshot(c.path, tags);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(gate.folder_tag_snapshot_for(c.path), std::optional<FolderTagSnapshot>(c.expected));
  }
}

// A decision is kept per folder and title: neither may run into the other.
TEST(FolderGateCache, DecisionsOfFolderAndTitlePairsStayApart) {
  FolderGate gate;
  gate.store_folder_album_decision("/m/a", "b c", {"First", false});
  gate.store_folder_album_decision("/m/a b", "c", {"Second", false});
  gate.store_folder_album_decision("/m/a", "", {"Third", true});
  EXPECT_EQ(gate.cached_folder_album_decision("/m/a", "b c"), (FolderAlbumDecision{"First", false}));
  EXPECT_EQ(gate.cached_folder_album_decision("/m/a b", "c"), (FolderAlbumDecision{"Second", false}));
  EXPECT_EQ(gate.cached_folder_album_decision("/m//a", ""), (FolderAlbumDecision{"Third", true}));
  EXPECT_FALSE(gate.cached_folder_album_decision("/m", "a b c"));
}

TEST(FolderGateCache, ReleaseAfterTheSweepsLeavesNothingBehind) {
  FolderGate gate;
  gate.register_walked_audio_file("/m/a/1.flac");
  TrackTags tags;
  tags.album = "Album";
  gate.store_folder_tag_snapshot("/m/a/1.flac", tags);
  gate.store_folder_album_decision("/m/a", "album", {"A", false});
  gate.release_folder_consensus_after_sweeps();
  EXPECT_TRUE(gate.walked_audio_files_in("/m/a").empty());
  EXPECT_FALSE(gate.folder_tag_snapshot_for("/m/a/1.flac"));
  EXPECT_FALSE(gate.cached_folder_album_decision("/m/a", "album"));
  // The next scan fills it again as before.
  gate.register_walked_audio_file("/m/a/2.flac");
  gate.store_folder_tag_snapshot("/m/a/2.flac", tags);
  EXPECT_EQ(gate.walked_audio_files_in("/m/a"), std::vector<std::filesystem::path>({"/m/a/2.flac"}));
  EXPECT_EQ(gate.folder_tag_snapshot_for("/m/a/2.flac")->album_title, "Album");
}

// Two engines open in one process (the connector and a test beside it) walk and read apart.
TEST(FolderGateCache, GatesOfTwoEnginesShareNoWalkSnapshotOrDecision) {
  FolderGate walking;
  FolderGate other;
  walking.hold_sweep_announcement_during_walk(3, 7);
  walking.register_walked_audio_file("/m/a/1.flac");
  TrackTags tags;
  tags.album = "Album";
  walking.store_folder_tag_snapshot("/m/a/1.flac", tags);
  walking.store_folder_album_decision("/m/a", "album", {"A", false});
  EXPECT_FALSE(other.note_tags_read_beside_walk(3));
  EXPECT_TRUE(other.walked_audio_files_in("/m/a").empty());
  EXPECT_FALSE(other.folder_tag_snapshot_for("/m/a/1.flac"));
  EXPECT_FALSE(other.cached_folder_album_decision("/m/a", "album"));
  EXPECT_EQ(walking.note_tags_read_beside_walk(3), std::optional<std::int64_t>(7));
}

}  // namespace
}  // namespace corvane::local::scanner::tags
