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

// An 8x8 PNG, the album cover of one folder.
const Bytes kCoverPng = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52,
    0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x08, 0x08, 0x02, 0x00, 0x00, 0x00, 0x4b, 0x6d, 0x29,
    0xdc, 0x00, 0x00, 0x00, 0x09, 0x70, 0x48, 0x59, 0x73, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
    0x01, 0x00, 0x4f, 0x25, 0xc4, 0xd6, 0x00, 0x00, 0x00, 0x11, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c,
    0x63, 0x30, 0x4c, 0x39, 0x89, 0x15, 0x31, 0x0c, 0x2d, 0x09, 0x00, 0x0a, 0xc6, 0x57, 0x81, 0x07,
    0xbb, 0xeb, 0x38, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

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
    scanner::clear_scan_cancel();
    root_ = dir_.path() / "music";
    fs::create_directories(root_);
  }
  void TearDown() override { scanner::clear_scan_cancel(); }

  void put(const std::string& relative, const Bytes& bytes, std::int64_t mtime = kFirstMtime) {
    const fs::path path = root_ / relative;
    testing::write_file(path, bytes);
    set_mtime(path, mtime);
  }

  void put_first_tree() {
    put("Artist A/Album One/01 First.flac", flac(album_one("First", 1), 44100, kEqualFlacSize));
    put("Artist A/Album One/02 Second.flac", flac(album_one("Second", 2), 88200, kEqualFlacSize));
    put("Artist A/Album One/03 Third.flac", flac(album_one("Third", 3), 132300, kEqualFlacSize));
    put("Artist A/Album One/cover.png", kCoverPng);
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

  // Every row of every catalogue table, one line each, sorted. Row ids become the keys of the
  // rows they name (a file's path, an album's title and identity), values equal to the
  // column's default, times and the claiming worker are left out, and paths are relative to the
  // test's folders.
  std::vector<std::string> dump() {
    auto reader = library().read_connection();
    auto keys_of = [&](const std::string& sql_text) {
      std::map<std::string, std::string> keys;
      auto statement = reader->prepare(sql_text);
      EXPECT_TRUE(statement.ok()) << sql_text;
      while (statement.ok() && statement->step().value_or(false)) {
        keys[statement->get_text(0)] = statement->get_text(1);
      }
      return keys;
    };
    std::map<std::string, std::map<std::string, std::string>> key_of = {
        {"folder", keys_of("SELECT id, path FROM folders")},
        {"file", keys_of("SELECT id, absolute_path FROM files")},
        {"track", keys_of("SELECT t.id, f.absolute_path FROM tracks t JOIN files f ON f.id = t.file_id")},
        {"album", keys_of("SELECT id, title || ' [' || IFNULL(identity_key, '') || ']' FROM albums")},
        {"artist", keys_of("SELECT id, name FROM artists")},
        {"artwork", keys_of("SELECT id, source || ' ' || mime_type || ' ' || IFNULL(width, '') || 'x' || "
                            "IFNULL(height, '') FROM artwork")},
        {"genre", keys_of("SELECT id, name FROM genres")},
        {"scan_run", keys_of("SELECT id, ROW_NUMBER() OVER (ORDER BY id) FROM scan_runs")},
    };
    const std::map<std::string, std::string> references = {
        {"folder_id", "folder"}, {"file_id", "file"},     {"track_id", "track"},
        {"album_id", "album"},   {"artist_id", "artist"}, {"album_artist_id", "artist"},
        {"artwork_id", "artwork"}, {"genre_id", "genre"}, {"scan_run_id", "scan_run"},
    };
    auto key = [&](const std::string& kind, const std::string& id) {
      const auto found = key_of[kind].find(id);
      return found == key_of[kind].end() ? "<no " + kind + " " + id + ">" : found->second;
    };
    auto relative = [&](std::string text) {
      for (const auto& [from, to] : {std::pair{root_.string() + "/", std::string()}, std::pair{root_.string(), std::string(".")},
                                     std::pair{dir_.path().string(), std::string("$DATA")}}) {
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
          text.replace(at, from.size(), to);
        }
      }
      return text;
    };
    std::vector<std::string> tables;
    {
      auto statement = reader->prepare(
          "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
          "AND name NOT LIKE '%_fts%' AND name NOT IN ('schema_migrations', 'library_meta') ORDER BY name");
      while (statement.ok() && statement->step().value_or(false)) tables.push_back(statement->get_text(0));
    }
    std::vector<std::string> lines;
    for (const auto& table : tables) {
      std::map<std::string, std::string> defaults;
      {
        auto info = reader->prepare("SELECT name, dflt_value FROM pragma_table_info(?1)");
        EXPECT_TRUE(info.ok() && info->bind_all(table).ok());
        while (info.ok() && info->step().value_or(false)) {
          if (info->is_null(1)) continue;
          std::string value = info->get_text(1);
          if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') value = value.substr(1, value.size() - 2);
          defaults[info->get_text(0)] = value;
        }
      }
      auto statement = reader->prepare("SELECT * FROM " + table);
      EXPECT_TRUE(statement.ok()) << table;
      if (!statement.ok()) continue;
      const std::size_t first = lines.size();
      while (statement->step().value_or(false)) {
        std::string line = table + ":";
        for (int c = 0; c < statement->column_count(); ++c) {
          const std::string name = statement->column_name(c);
          if (statement->is_null(c) || name == "worker_id" || (name.ends_with("_at") && name != "modified_at")) {
            continue;
          }
          std::string value = statement->get_text(c);
          if (name == "id") {
            if (table != "scan_runs") continue;
            value = key("scan_run", value);
          } else if (auto ref = references.find(name); ref != references.end()) {
            value = key(ref->second, value);
          } else if (auto found = defaults.find(name); found != defaults.end() && found->second == value) {
            continue;
          }
          // Enrichment jobs name their album or artist by row id.
          for (const std::string kind : {"album", "artist"}) {
            const std::string prefix = "enrich:" + kind + ":";
            if (name == "file_path" && value.starts_with(prefix)) value = prefix + key(kind, value.substr(prefix.size()));
          }
          line += " " + name + "=" + relative(value);
        }
        lines.push_back(std::move(line));
      }
      std::sort(lines.begin() + static_cast<std::ptrdiff_t>(first), lines.end());
    }
    return lines;
  }

  fs::path root_;
  std::int64_t folder_id_ = 0;
};

#include "scanner/scan_results_expected.inc"

// The rows of `before` that `after` lacks ("-"), then the rows `after` gained ("+").
std::vector<std::string> changes(const std::vector<std::string>& before, const std::vector<std::string>& after) {
  std::vector<std::string> out;
  std::multiset<std::string> old_rows(before.begin(), before.end()), new_rows(after.begin(), after.end());
  for (const auto& row : before) {
    if (auto found = new_rows.find(row); found != new_rows.end()) {
      new_rows.erase(found);
    } else {
      out.push_back("- " + row);
    }
  }
  for (const auto& row : after) {
    if (auto found = old_rows.find(row); found != old_rows.end()) {
      old_rows.erase(found);
    } else {
      out.push_back("+ " + row);
    }
  }
  return out;
}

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
                           joined("after moves, a rename, a deletion, an addition and a re-tag", changes(first, changed)) +
                           joined("full walk with nothing changed", changes(changed, walked_again)) +
                           joined("scan with nothing changed", changes(walked_again, unchanged));
  EXPECT_EQ(rows, kExpectedRows);
}

}  // namespace
}  // namespace corvane::local
