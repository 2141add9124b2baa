// The catalogue a scan leaves, row for row, on a small tree that takes every road of the walk,
// tag reading and materialisation: equal sizes, a byte-identical duplicate, a moved file, a
// renamed folder, a deleted and a re-tagged file, files that cannot be read, a flagged and a
// split compilation, a multi-disc album and a sidecar cover. The rows are compared with rows
// recorded from a known-good build, so that work on the scan's speed cannot change its results.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "corvane-local/catalog/model.hpp"
#include "corvane-local/jobs/parallel_drain.hpp"
#include "corvane-local/scanner/dedupe.hpp"
#include "corvane-local/scanner/freshness.hpp"
#include "corvane-local/scanner/session.hpp"
#include "corvane-local/scanner/tags/folder_consensus.hpp"
#include "corvane-local/scanner/tags/read_tags_job.hpp"
#include "corvane-local/scanner/tags/sweeps.hpp"
#include "support/catalogue_rows.hpp"
#include "support/engine_fixture.hpp"
#include "support/tag_fixtures.hpp"

namespace corvane::local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Bytes;

constexpr std::int64_t kFirstMtime = 1'600'000'000;
constexpr std::int64_t kLaterMtime = 1'600'086'400;
constexpr std::uint32_t kEqualFlacSize = 1200;

// A FLAC file padded to `size` bytes (0: no padding beyond the minimum).
Bytes flac(const std::vector<std::string>& comments, std::uint64_t samples, std::uint32_t size = 0) {
  const std::size_t bare = testing::flac_file(comments, samples, 0).size();
  return testing::flac_file(comments, samples, size > bare ? static_cast<std::uint32_t>(size - bare) : 0);
}

Bytes mp3(const std::vector<testing::Id3Frame>& frames, std::size_t audio_frames) {
  return testing::mp3_file(testing::id3v2_tag(3, frames), audio_frames);
}

std::vector<std::string> album_one(const std::string& title, int track) {
  return {"TITLE=" + title,          "ARTIST=Artist A", "ALBUMARTIST=Artist A", "ALBUM=Album One",
          "TRACKNUMBER=" + std::to_string(track), "TRACKTOTAL=3", "DATE=2001", "GENRE=Rock"};
}

std::vector<testing::Id3Frame> double_album(const std::string& title, const std::string& track,
                                            const std::string& disc) {
  using testing::text_frame;
  return {text_frame("TIT2", title),       text_frame("TPE1", "Artist B"), text_frame("TPE2", "Artist B"),
          text_frame("TALB", "Double"),    text_frame("TRCK", track),      text_frame("TPOS", disc),
          text_frame("TYER", "1999"),      text_frame("TCON", "Jazz")};
}

class ScanResults : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    library().set_job_handlers(std::make_shared<scanner::tags::TagJobHandlers>());
    scanner::clear_scan_cancel(library().scan_session());
    root_ = dir_.path() / "music";
    fs::create_directories(root_);
  }
  void TearDown() override { scanner::clear_scan_cancel(library().scan_session()); }

  void put(const std::string& relative, const Bytes& bytes, std::int64_t mtime = kFirstMtime) {
    const fs::path path = root_ / relative;
    testing::write_file(path, bytes);
    set_mtime(path, mtime);
  }

  void put_first_tree() {
    put("Artist A/Album One/01 First.flac", flac(album_one("First", 1), 44100, kEqualFlacSize));
    put("Artist A/Album One/02 Second.flac", flac(album_one("Second", 2), 88200, kEqualFlacSize));
    put("Artist A/Album One/03 Third.flac", flac(album_one("Third", 3), 132300, kEqualFlacSize));
    put("Artist A/Album One/cover.png", testing::kCoverPng);
    put("Artist A/Album One (copy)/01 First.flac", flac(album_one("First", 1), 44100, kEqualFlacSize));
    put("Artist B/Double/CD1/01 Opening.mp3", mp3(double_album("Opening", "1", "1/2"), 40));
    put("Artist B/Double/CD1/02 Middle.mp3", mp3(double_album("Middle", "2", "1/2"), 50));
    put("Artist B/Double/CD2/01 Closing.mp3", mp3(double_album("Closing", "1", "2/2"), 60));
    for (int i = 1; i <= 3; ++i) {
      const std::string n = std::to_string(i);
      put("Various/Best Of/0" + n + " Hit " + n + ".flac",
          flac({"TITLE=Hit " + n, "ARTIST=Singer " + n, "ALBUM=Best Of", "TRACKNUMBER=" + n, "COMPILATION=1",
                "DATE=2010"},
               44100 * static_cast<std::uint64_t>(i)));
      put("Various/Summer Hits/0" + n + " Summer " + n + ".mp3",
          mp3({testing::text_frame("TIT2", "Summer " + n), testing::text_frame("TPE1", "Band " + n),
               testing::text_frame("TALB", "Summer Hits"), testing::text_frame("TRCK", n)},
              30 + static_cast<std::size_t>(i)));
    }
    put("Artist C/Live/01 Live.wav",
        testing::wav_file({{"LIST", testing::info_list({{"INAM", "Live"}, {"IART", "Artist C"},
                                                        {"IPRD", "Live Album"}})}},
                          44100 * 4));
    put("Artist D/DSD/01 Hi.dsf",
        testing::dsf_file(2822400, 2, 2822400,
                          testing::id3v2_tag(3, {testing::text_frame("TIT2", "Hi"),
                                                 testing::text_frame("TPE1", "Artist D"),
                                                 testing::text_frame("TALB", "DSD Album")})));
    put("Loose/untitled.flac", flac({}, 22050));
    const std::string not_audio = "this file holds no audio at all";
    put("Broken/bad.flac", Bytes(not_audio.begin(), not_audio.end()));
    put("Broken/bad.wav", Bytes(not_audio.begin(), not_audio.end()));
    put("Broken/empty.mp3", Bytes());
    // Folders carry fixed times too: a later scan finds what changed by folder times, and
    // changes made within the same second as the first scan must not depend on the clock.
    set_mtime(root_, kFirstMtime);
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      if (entry.is_directory()) set_mtime(entry.path(), kFirstMtime);
    }
  }

  void set_mtime(const fs::path& path, std::int64_t mtime) {
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }

  // Moves, renames, deletes, adds and re-tags between two scans.
  void change_tree() {
    fs::create_directories(root_ / "Artist A/Album One/Bonus");
    fs::rename(root_ / "Artist A/Album One/03 Third.flac", root_ / "Artist A/Album One/Bonus/03 Third.flac");
    fs::rename(root_ / "Artist B/Double", root_ / "Artist B/Double (Deluxe)");
    // Moved and touched: found again by its name and size, not by its modification time.
    fs::create_directories(root_ / "Various/Summer Hits/Bonus");
    fs::rename(root_ / "Various/Summer Hits/02 Summer 2.mp3", root_ / "Various/Summer Hits/Bonus/02 Summer 2.mp3");
    set_mtime(root_ / "Various/Summer Hits/Bonus/02 Summer 2.mp3", kLaterMtime);
    fs::remove(root_ / "Various/Best Of/03 Hit 3.flac");
    put("Artist C/New/01 New.flac",
        flac({"TITLE=New", "ARTIST=Artist C", "ALBUM=New", "TRACKNUMBER=1"}, 44100, kEqualFlacSize), kLaterMtime);
    put("Artist A/Album One/02 Second.flac", flac(album_one("Second (Edit)", 2), 88200, kEqualFlacSize),
        kLaterMtime);
    for (const char* changed : {"Artist A/Album One", "Artist A/Album One/Bonus", "Artist B", "Artist C", "Artist C/New",
                                "Various/Best Of", "Various/Summer Hits", "Various/Summer Hits/Bonus"}) {
      set_mtime(root_ / changed, kLaterMtime);
    }
  }

  std::int64_t folder() {
    if (folder_id_ == 0) {
      auto added = library().add_folder(root_);
      EXPECT_TRUE(added.ok()) << (added.ok() ? "" : added.error().message);
      folder_id_ = added.ok() ? added->id : 0;
    }
    return folder_id_;
  }

  // What the scan orchestration runs for one folder: the scan run, the tag reads, the
  // materialisation, the freshness snapshot and the catalogue repairs after a scan.
  void scan(bool force_full_walk) {
    const std::int64_t id = folder();
    auto run = library().start_scan_for_orchestrator(id, force_full_walk);
    ASSERT_TRUE(run.ok()) << run.error().message;
    jobs::parallel_drain::ParallelScanDrainOptions options;
    auto drained = jobs::parallel_drain::drain_read_tags_blocking(
        library(), jobs::parallel_drain::parallel_drain_folder_ids({id}), options, 600s, 60s);
    ASSERT_TRUE(drained.ok()) << drained.error().message;
    auto materialized = scanner::tags::sweep_materialize_folder_chunked(library(), id);
    ASSERT_TRUE(materialized.ok()) << materialized.error().message;
    auto fresh = scanner::freshness::commit_source_freshness_after_ingest(library(), id, root_.string());
    ASSERT_TRUE(fresh.ok()) << fresh.error().message;
    ASSERT_TRUE(library().repair_duplicate_files().ok());
    ASSERT_TRUE(library().merge_split_compilations().ok());
    auto albums = library().album_ids_for_folder_ids({id});
    ASSERT_TRUE(albums.ok());
    ASSERT_TRUE(library().split_multi_disc_albums_scoped(*albums).ok());
    ASSERT_TRUE(library().repair_va_misfiled_albums_scoped(*albums).ok());
    ASSERT_TRUE(library().repair_duplicate_albums().ok());
  }

  // Every row of every catalogue table, in the form the recorded rows take.
  std::vector<std::string> dump() {
    auto reader = library().read_connection();
    return testing::catalogue_rows(*reader, root_, dir_.path());
  }

  fs::path root_;
  std::int64_t folder_id_ = 0;
};

#include "scanner/scan_results_expected.inc"

std::string joined(const std::string& title, const std::vector<std::string>& lines) {
  std::string text = "== " + title + "\n";
  for (const auto& line : lines) text += line + "\n";
  return text;
}

TEST_F(ScanResults, catalogue_after_each_scan_matches_the_recorded_rows) {
  put_first_tree();
  scan(true);
  const auto first = dump();
  change_tree();
  scan(false);
  const auto changed = dump();
  scan(true);
  const auto walked_again = dump();
  scan(false);
  const auto unchanged = dump();
  const std::string rows = joined("first scan", first) +
                           joined("after moves, a rename, a deletion, an addition and a re-tag", testing::row_changes(first, changed)) +
                           joined("full walk with nothing changed", testing::row_changes(changed, walked_again)) +
                           joined("scan with nothing changed", testing::row_changes(walked_again, unchanged));
  EXPECT_EQ(rows, kExpectedRows);
}

}  // namespace
}  // namespace corvane::local
