#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <iterator>
#include <vector>

#include "support/engine_fixture.hpp"
#include "support/tag_fixtures.hpp"
#include "corvane-local/paths.hpp"
#include "corvane-local/scanner/art_harvest.hpp"
#include "corvane-local/scanner/batch_commit.hpp"
#include "corvane-local/scanner/session.hpp"
#include "corvane-local/scanner/walk_art_probe.hpp"
#include "corvane-local/scanner/walk_art_workers.hpp"
#include "corvane-local/scanner/walk_file_art.hpp"

namespace corvane::local::scanner {
namespace {

using artwork::ImageDimensions;
using artwork::PreparedArtworkIo;

PreparedArtworkIo parked_cover(std::optional<std::string> path, std::string hash = std::string(64, 'e')) {
  return PreparedArtworkIo{std::nullopt, ImageDimensions{300, 200}, "embedded", "image/jpeg",
                           std::move(hash), "eeeeeeeeeeeeeeee", std::move(path)};
}

class WalkFileArtTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    testing::EngineTest::SetUp();
    folder_ = add_folder_row("/m");
  }
  std::int64_t add_album(const std::string& artwork_id = "NULL") {
    return exec_insert("INSERT INTO albums(created_at, updated_at, title, sort_title, artwork_id) VALUES ('x', 'x', 'A" +
                       std::to_string(++albums_) + "', 'a', " + artwork_id + ")");
  }
  std::int64_t parked_rows() { return scalar<std::int64_t>("SELECT COUNT(*) FROM walk_file_artwork"); }
  std::int64_t folder_ = 0;
  int albums_ = 0;
};

TEST_F(WalkFileArtTest, ParkedCoverIsAppliedOnceToAnAlbumWithoutArtwork) {
  const auto file = add_file_row(folder_, "/m/A/01.flac");
  const auto album = add_album();
  DbConnectionGuard db = library().connection();
  ASSERT_TRUE(walk_file_art::persist_walk_file_artwork_on_connection(*db, file, parked_cover("  /c/e.jpg ")).ok());
  // Parking again replaces the row.
  ASSERT_TRUE(walk_file_art::persist_walk_file_artwork_on_connection(*db, file, parked_cover("/c/f.jpg")).ok());
  auto loaded = walk_file_art::load_walk_file_artwork_on_connection(*db, file);
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_EQ(**loaded, parked_cover("/c/f.jpg"));

  auto applied = walk_file_art::apply_walk_file_artwork_to_album_on_connection(*db, file, album);
  ASSERT_TRUE(applied.ok()) << applied.error().message;
  EXPECT_TRUE(*applied);
  EXPECT_EQ(*db->query_one<std::string>(
                "SELECT a.cover_art_thumb_hash || '|' || w.file_path FROM albums a "
                "JOIN artwork w ON w.id = a.artwork_id WHERE a.id = ?1", album),
            "eeeeeeeeeeeeeeee|/c/f.jpg");
  EXPECT_EQ(*db->query_one<std::int64_t>("SELECT COUNT(*) FROM walk_file_artwork"), 0);
  EXPECT_FALSE(*walk_file_art::apply_walk_file_artwork_to_album_on_connection(*db, file, album));
}

TEST_F(WalkFileArtTest, AlbumThatGotArtworkFirstKeepsItAndTheRowStays) {
  const auto file = add_file_row(folder_, "/m/A/01.flac");
  const auto artwork = exec_insert("INSERT INTO artwork(source, mime_type, file_path, hash, created_at) VALUES "
                                   "('folder', 'image/png', '/c/x.png', 'x', 'x')");
  const auto album = add_album(std::to_string(artwork));
  DbConnectionGuard db = library().connection();
  ASSERT_TRUE(walk_file_art::persist_walk_file_artwork_on_connection(*db, file, parked_cover("/c/e.jpg")).ok());
  EXPECT_FALSE(*walk_file_art::apply_walk_file_artwork_to_album_on_connection(*db, file, album));
  EXPECT_EQ(*db->query_one<std::int64_t>("SELECT artwork_id FROM albums WHERE id = ?1", album), artwork);
  EXPECT_EQ(*db->query_one<std::int64_t>("SELECT COUNT(*) FROM walk_file_artwork"), 1);
  EXPECT_FALSE(walk_file_art::apply_walk_file_artwork_to_album_on_connection(*db, file, 9999).ok());
}

TEST_F(WalkFileArtTest, CoverWithoutPathIsNotParkedAndBadDimensionsReadAsNone) {
  const auto file = add_file_row(folder_, "/m/A/01.flac");
  testing::EventRecorder events;
  {
    DbConnectionGuard db = library().connection();
    ASSERT_TRUE(walk_file_art::persist_walk_file_artwork_on_connection(*db, file, parked_cover("  ")).ok());
    ASSERT_TRUE(walk_file_art::persist_walk_file_artwork_on_connection(*db, file, parked_cover(std::nullopt)).ok());
  }
  EXPECT_EQ(parked_rows(), 0);
  const auto logged = events.with_message_prefix("walk artwork missing path");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].target, "corvane_local::scanner::walk_file_art");
  EXPECT_EQ(logged[0].field("file_id"), std::to_string(file));

  for (const char* dims : {"0, 200", "300, NULL", "-1, 5"}) {
    exec_insert("INSERT OR REPLACE INTO walk_file_artwork(file_id, source, mime_type, hash, dimensions_w, "
                "dimensions_h, thumb_key, artwork_file_path, created_at) VALUES (" +
                std::to_string(file) + ", 'folder', 'image/png', 'h', " + dims + ", NULL, '/c/h.png', 'x')");
    DbConnectionGuard db = library().connection();
    auto loaded = walk_file_art::load_walk_file_artwork_on_connection(*db, file);
    ASSERT_TRUE(loaded.ok() && loaded->has_value());
    EXPECT_EQ((*loaded)->dimensions, std::nullopt) << dims;
    EXPECT_EQ((*loaded)->thumb_key, std::nullopt);
  }
}

TEST_F(WalkFileArtTest, BlankStoredPathIsClearedWithoutArtwork) {
  const auto file = add_file_row(folder_, "/m/A/01.flac");
  const auto album = add_album();
  exec_insert("INSERT INTO walk_file_artwork(file_id, source, mime_type, hash, artwork_file_path, created_at) "
              "VALUES (" + std::to_string(file) + ", 'folder', 'image/png', 'h', ' ', 'x')");
  testing::EventRecorder events;
  DbConnectionGuard db = library().connection();
  EXPECT_FALSE(*walk_file_art::apply_walk_file_artwork_to_album_on_connection(*db, file, album));
  EXPECT_EQ(events.count("walk artwork row has no path — applying no-art, not skipping file"), 1u);
  EXPECT_EQ(*db->query_one<std::int64_t>("SELECT COUNT(*) FROM walk_file_artwork"), 0);
  EXPECT_TRUE(*db->query_one<bool>("SELECT artwork_id IS NULL FROM albums WHERE id = ?1", album));
}

class WalkArtProbeTest : public WalkFileArtTest {
 protected:
  void SetUp() override {
    WalkFileArtTest::SetUp();
    walk_art_probe::reset_walk_art_probe_session(library().scan_session());
  }
  void TearDown() override { walk_art_probe::reset_walk_art_probe_session(library().scan_session()); }
  bool should_probe(const std::string& path) {
    auto decision = walk_art_probe::should_probe_walk_art(library(), path);
    EXPECT_TRUE(decision.ok()) << decision.error().message;
    const bool probe = decision.ok() && *decision;
    if (probe) walk_art_probe::note_walk_art_probe_attempt(library().scan_session(), path, probe);
    return probe;
  }
  void place_on_album(std::int64_t file, std::int64_t album) {
    exec_insert("INSERT INTO tracks(file_id, title, sort_title, album_id) VALUES (" +
                std::to_string(file) + ", 't', 't', " + std::to_string(album) + ")");
  }
};

TEST_F(WalkArtProbeTest, OneProbePerAlbumFolderAndScan) {
  const auto album = add_album();
  int probes = 0;
  for (int i = 1; i <= 12; ++i) {
    const std::string path = "/m/A/CD" + std::to_string(i % 2 + 1) + "/" + std::to_string(i) + ".flac";
    place_on_album(add_file_row(folder_, path), album);
    probes += should_probe(path) ? 1 : 0;
  }
  EXPECT_EQ(probes, 1);
  // A file with no catalogue row yet is probed too.
  EXPECT_TRUE(should_probe("/m/New/01.flac"));
  walk_art_probe::reset_walk_art_probe_session(library().scan_session());
  EXPECT_TRUE(should_probe("/m/A/CD1/1.flac"));
}

TEST_F(WalkArtProbeTest, FolderOfAnAlbumWithArtworkIsMarkedAfterOneQuery) {
  const auto artwork = exec_insert("INSERT INTO artwork(source, mime_type, file_path, hash, created_at) VALUES "
                                   "('folder', 'image/png', '/c/x.png', 'x', 'x')");
  const auto album = add_album(std::to_string(artwork));
  place_on_album(add_file_row(folder_, "/m/B/01.flac"), album);
  EXPECT_FALSE(should_probe("/m/B/01.flac"));
  EXPECT_TRUE(library().scan_session().probed_album_dirs.lock()->contains("/m/B"));
  // The second file is answered from the session, even without a catalogue row.
  EXPECT_FALSE(should_probe("/m/B/02.flac"));
}

TEST_F(WalkArtProbeTest, FileTheCatalogueHoldsUnchangedIsNotProbed) {
  using walk_art_probe::WalkedStatus;
  // The stored row: size 1, time "x"; the album has no artwork.
  struct Case {
    const char* folder;
    const char* status;
    WalkedStatus walked;
    bool probed;
  } cases[] = {
      {"Same", "present", {1, "x"}, false},
      {"Grown", "present", {2, "x"}, true},
      {"Touched", "present", {1, "y"}, true},
      {"Missing", "missing", {1, "x"}, true},
  };
  for (const auto& c : cases) {
    const std::string path = std::string("/m/") + c.folder + "/01.flac";
    place_on_album(add_file_row(folder_, path, c.status), add_album());
    auto decision = walk_art_probe::should_probe_walk_art(library(), path, c.walked);
    ASSERT_TRUE(decision.ok()) << decision.error().message;
    EXPECT_EQ(*decision, c.probed) << c.folder;
    if (*decision) walk_art_probe::note_walk_art_probe_attempt(library().scan_session(), path);
    // Either way the folder is settled for this scan: its other files are not probed.
    EXPECT_FALSE(should_probe(std::string("/m/") + c.folder + "/02.flac")) << c.folder;
  }
}

// Probes handed over without a wake each: a few queued and never woken are still answered once
// waited for, and a full hand-out of probes is answered without anyone waiting.
TEST_F(WalkFileArtTest, ProbesQueuedWithoutAWakeAreAnsweredWhenWaitedForOrOnceEnoughWait) {
  add_folder_row(paths::storage_path_string(dir_.path() / "music"));
  const auto with_cover = write_file("A/01.flac", "not really audio");
  write_file("A/cover.png", std::string(testing::kCoverPng.begin(), testing::kCoverPng.end()));
  const auto without = write_file("B/01.flac", "not really audio");
  WalkArtWorkers workers(library(), 2);
  std::vector<FilePrep> few(3);
  for (std::size_t i = 0; i < few.size(); ++i) {
    few[i].pending_artwork = workers.queue(i == 1 ? with_cover : without);
  }
  for (FilePrep& prep : few) settle_walk_artwork(prep);
  ASSERT_TRUE(few[1].artwork.has_value());
  EXPECT_EQ(few[1].artwork->source, "folder");
  EXPECT_FALSE(few[0].artwork.has_value());

  std::vector<FilePrep> full(WalkArtWorkers::kProbesPerWake);
  for (FilePrep& prep : full) prep.pending_artwork = workers.queue(with_cover);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (FilePrep& prep : full) {
    while (!settle_walk_artwork_if_done(prep) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_FALSE(prep.pending_artwork) << "a full hand-out wakes the threads by itself";
    EXPECT_TRUE(prep.artwork.has_value());
  }
}

// Probes on the walk's own threads answer for their own files, and ending the threads (as the
// walk does on every way out) leaves no probe unanswered, queued ones included.
TEST_F(WalkFileArtTest, WalkArtThreadsAnswerEveryProbeForItsOwnFile) {
  // Sidecars are read only inside a library folder.
  add_folder_row(paths::storage_path_string(dir_.path() / "music"));
  const auto with_cover = write_file("A/01.flac", "not really audio");
  write_file("A/cover.png", std::string(testing::kCoverPng.begin(), testing::kCoverPng.end()));
  const auto without = write_file("B/01.flac", "not really audio");
  for (unsigned threads : {0u, 2u}) {
    std::vector<FilePrep> preps(40);
    {
      WalkArtWorkers workers(library(), threads);
      for (std::size_t i = 0; i < preps.size(); ++i) {
        preps[i].resolved_path = i % 2 == 0 ? with_cover : without;
        preps[i].pending_artwork = workers.start(preps[i].resolved_path);
      }
      settle_walk_artwork(preps[0]);
      settle_walk_artwork(preps[1]);
      ASSERT_TRUE(preps[0].artwork.has_value()) << threads;
      EXPECT_EQ(preps[0].artwork->source, "folder");
      EXPECT_FALSE(preps[1].artwork.has_value());
    }
    std::size_t covered = 0;
    for (std::size_t i = 0; i < preps.size(); ++i) {
      settle_walk_artwork(preps[i]);
      EXPECT_FALSE(preps[i].pending_artwork);
      if (i % 2 == 1) {
        EXPECT_FALSE(preps[i].artwork.has_value()) << i;
      }
      covered += preps[i].artwork ? 1 : 0;
    }
    // Without threads every probe ran at once.
    if (threads == 0) {
      EXPECT_EQ(covered, preps.size() / 2);
    }
  }
}

// A probe whose embedded read hangs (a pipe no one writes) is given up at its limit by whoever
// waits for it: the file's sidecar is still read, by a thread started in the hung one's place,
// and the probes queued behind it are answered. The owner goes without waiting for a read that
// hangs past its limit, and that read gives the probe no cover.
TEST_F(WalkFileArtTest, HungCoverReadIsGivenUpAtItsLimitAndItsFolderStillProbed) {
  add_folder_row(paths::storage_path_string(dir_.path() / "music"));
  const std::string png(testing::kCoverPng.begin(), testing::kCoverPng.end());
  write_file("H/cover.png", png);
  const auto hung = dir_.path() / "music" / "H" / "01.flac";
  ASSERT_EQ(::mkfifo(hung.c_str(), 0600), 0);
  const auto with_cover = write_file("A/01.flac", "not really audio");
  write_file("A/cover.png", png);
  const auto without = write_file("B/01.flac", "not really audio");
  const auto limit = std::chrono::milliseconds(300);
  const auto started = std::chrono::steady_clock::now();
  FilePrep left_running;
  {
    // One thread, so that the hung read holds the only one.
    WalkArtWorkers workers(library(), 1, limit);
    std::vector<FilePrep> preps(3);
    const std::filesystem::path paths[] = {hung, with_cover, without};
    for (std::size_t i = 0; i < preps.size(); ++i) preps[i].pending_artwork = workers.start(paths[i]);
    settle_walk_artwork(preps[1]);
    ASSERT_TRUE(preps[1].artwork.has_value());
    EXPECT_EQ(preps[1].artwork->source, "folder");
    settle_walk_artwork(preps[0]);
    ASSERT_TRUE(preps[0].artwork.has_value()) << "the hung file's sidecar is read elsewhere";
    EXPECT_EQ(preps[0].artwork->source, "folder");
    settle_walk_artwork(preps[2]);
    EXPECT_FALSE(preps[2].artwork.has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - started, limit);

    left_running.pending_artwork = workers.start(hung);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  settle_walk_artwork(left_running);
  EXPECT_FALSE(left_running.artwork.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  // The reads left behind end once the pipe has a writer that goes away.
  const int writer = ::open(hung.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  ::close(writer);
}

// In a folder that had rows, the first file of an album folder leaves its cover decision to the
// batch commit, which reads it before it writes: the answers are those the walk would have
// given, also for a file the same batch moves an older row onto.
TEST_F(WalkArtProbeTest, CoverDecisionsLeftToTheBatchAnswerAsTheWalkWould) {
  const std::string cover(testing::kCoverPng.begin(), testing::kCoverPng.end());
  add_folder_row(paths::storage_path_string(dir_.path() / "music"));
  // Every stored row: size 5, its file's name as its time; each folder holds a cover.
  struct Case {
    const char* file;
    const char* stored;  // the path of the row the catalogue holds for the file
    const char* stored_status;
    std::int64_t walked_size;
    bool probed;
  } cases[] = {
      {"Same/01.flac", "Same/01.flac", "present", 5, false},
      {"Grown/01.flac", "Grown/01.flac", "present", 6, true},
      {"Moved/01.flac", "Old/01.flac", "missing", 5, true},
  };
  PendingBatch batch;
  for (const auto& c : cases) {
    const auto path = write_file(c.file, "not really audio");
    write_file((std::filesystem::path(c.file).parent_path() / "cover.png").string(), cover);
    const auto row = add_file_row(folder_, paths::storage_path_string(dir_.path() / "music" / c.stored),
                                  c.stored_status);
    exec_insert("UPDATE files SET size_bytes = 5, modified_at = '" + std::string(c.file) + "' WHERE id = " +
                std::to_string(row));
    place_on_album(row, add_album());
    FilePrep prep;
    prep.resolved_path = path;
    prep.absolute_path = paths::storage_path_string(path);
    prep.relative_path = c.file;
    prep.file_name = "01.flac";
    prep.extension = "flac";
    prep.size_bytes = c.walked_size;
    prep.modified_at = c.file;
    batch.push_back(std::move(prep));
  }

  for (std::size_t i = 0; i < batch.size(); ++i) {
    const walk_art_probe::WalkedStatus walked{batch[i].size_bytes, batch[i].modified_at};
    auto answer = walk_art_probe::should_probe_walk_art(library(), batch[i].resolved_path, walked);
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    EXPECT_EQ(*answer, cases[i].probed) << cases[i].file;
  }
  walk_art_probe::reset_walk_art_probe_session(library().scan_session());
  for (FilePrep& prep : batch) {
    ASSERT_EQ(walk_art_probe::decide_walk_art_or_defer(library().scan_session(), prep.resolved_path),
              walk_art_probe::WalkArtDecision::Undecided);
    prep.walk_art_undecided = true;
  }
  clear_scan_cancel(library().scan_session());
  SeenKeys seen;
  WalkCounters counters;
  walk_batch::WalkBatchRuntime runtime;
  ASSERT_TRUE(commit_walk_file_batch(library(), folder_, 1, batch, seen, counters, "scan walk batch", runtime).ok());
  EXPECT_TRUE(batch.empty());
  for (const auto& c : cases) {
    const std::string path = paths::storage_path_string(dir_.path() / "music" / c.file);
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM walk_file_artwork w JOIN files f ON f.id = w.file_id "
                                   "WHERE f.absolute_path = '" + path + "'"),
              c.probed ? 1 : 0)
        << c.file;
  }
  // The older row was moved onto the new file, not copied.
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM files WHERE absolute_path LIKE '%/Old/01.flac'"), 0);
  EXPECT_EQ(counters.files_added, 0);
}

TEST(FolderSidecarCache, RemembersFoundAndAbsentPerFolderUntilTheNextScanStarts) {
  using art_harvest::FolderSidecarState;
  ScanSession session;
  ScanSession other;
  const std::filesystem::path first = "/m/A/01.flac";
  EXPECT_TRUE(art_harvest::should_probe_folder_sidecar(session, first));
  EXPECT_FALSE(art_harvest::folder_sidecar_known_found(session, first));
  art_harvest::mark_folder_sidecar_state(session, first, FolderSidecarState::Absent);
  EXPECT_FALSE(art_harvest::should_probe_folder_sidecar(session, "/m/A/02.flac"));
  EXPECT_FALSE(art_harvest::folder_sidecar_known_found(session, "/m/A/02.flac"));
  art_harvest::mark_folder_sidecar_state(session, first, FolderSidecarState::Found);
  EXPECT_TRUE(art_harvest::folder_sidecar_known_found(session, "/m/A/02.flac"));
  EXPECT_TRUE(art_harvest::should_probe_folder_sidecar(session, "/m/B/01.flac"));
  // Another session's scan has looked at nothing yet.
  EXPECT_TRUE(art_harvest::should_probe_folder_sidecar(other, first));
  // A file without a parent folder has no key: always probe, never recorded.
  art_harvest::mark_folder_sidecar_state(session, "01.flac", FolderSidecarState::Found);
  EXPECT_TRUE(art_harvest::should_probe_folder_sidecar(session, "01.flac"));
  clear_scan_cancel(session);
  EXPECT_TRUE(art_harvest::should_probe_folder_sidecar(session, first));
}

}  // namespace
}  // namespace corvane::local::scanner
