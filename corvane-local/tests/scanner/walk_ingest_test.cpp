// A first scan whose walk reads its files' tags beside the listing and writes each file once
// leaves the catalogue that a walk queueing its files' tag reads leaves once the drain has read
// them and the sweep materialised them: every table, every column but the times and the
// claiming worker (which tell when and on which thread, not what), every full-text entry and
// every id but the jobs' own (which follow the order the work was queued in). On tidy albums
// and on scattered singles with compilations, with duplicates, unreadable and skipped files;
// then again after edits to the tree and a user's album edit, rescanned; and a first scan killed
// at any point is healed by the next to the catalogue an unbroken scan leaves.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvane-local/clock_text.hpp"
#include "corvane-local/edits/album_edits.hpp"
#include "corvane-local/jobs/parallel_drain.hpp"
#include "corvane-local/scanner/change_detection.hpp"
#include "corvane-local/scanner/freshness.hpp"
#include "corvane-local/scanner/session.hpp"
#include "corvane-local/scanner/tags/read_tags_job.hpp"
#include "corvane-local/scanner/tags/sweeps.hpp"
#include "corvane-local/scanner/walk_batch.hpp"
#include "support/catalogue_rows.hpp"
#include "support/engine_fixture.hpp"
#include "support/tag_fixtures.hpp"

namespace corvane::local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Bytes;

constexpr std::int64_t kTreeMtime = 1'600'000'000;
constexpr std::int64_t kEditMtime = 1'600'086'400;

void set_time(const fs::path& path, std::int64_t mtime) {
  const timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

void put_file(const fs::path& root, const std::string& relative, const Bytes& bytes, std::int64_t mtime = kTreeMtime) {
  testing::write_file(root / relative, bytes);
  set_time(root / relative, mtime);
}

// Folders carry fixed times too: a rescan finds what changed by them.
void set_folder_times(const fs::path& root, std::int64_t mtime) {
  set_time(root, mtime);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_directory()) set_time(entry.path(), mtime);
  }
}

Bytes tone_flac(const std::vector<std::string>& comments, std::uint64_t samples) {
  return testing::flac_file(comments, samples, 0);
}

Bytes tagged_mp3(const std::vector<std::pair<std::string, std::string>>& frames, std::size_t audio_frames) {
  std::vector<testing::Id3Frame> id3;
  for (const auto& [id, text] : frames) id3.push_back(testing::text_frame(id, text));
  return testing::mp3_file(testing::id3v2_tag(3, id3), audio_frames);
}

Bytes plain_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Albums in folders of their own: a cover beside one, a byte-identical copy of a track in a
// folder of its own, two discs, a flagged compilation and one of several artists without an
// album artist, a WAV and a DSF file, an untitled file, files that cannot be read (one whose
// read falls back to its name, an incomplete DSD file) and files the walk passes over.
void albums_tree(const fs::path& root) {
  for (int n = 1; n <= 3; ++n) {
    const std::string title = std::vector<std::string>{"", "First", "Second", "Third"}[n];
    put_file(root, "Artist A/Album One/0" + std::to_string(n) + " " + title + ".flac",
        tone_flac({"TITLE=" + title, "ARTIST=Artist A", "ALBUMARTIST=Artist A", "ALBUM=Album One",
              "TRACKNUMBER=" + std::to_string(n), "DATE=2001", "GENRE=Rock"},
             44100 * static_cast<std::uint64_t>(n)));
  }
  put_file(root, "Artist A/Album One/cover.png", testing::kCoverPng);
  put_file(root, "Artist A/Album One (copy)/01 First.flac",
      tone_flac({"TITLE=First", "ARTIST=Artist A", "ALBUMARTIST=Artist A", "ALBUM=Album One", "TRACKNUMBER=1", "DATE=2001",
            "GENRE=Rock"},
           44100));
  const auto disc = [](const std::string& title, const std::string& track, const std::string& set) {
    return tagged_mp3({{"TIT2", title}, {"TPE1", "Artist B"}, {"TPE2", "Artist B"}, {"TALB", "Double"}, {"TRCK", track},
                {"TPOS", set}, {"TYER", "1999"}, {"TCON", "Jazz"}},
               40 + track.size());
  };
  put_file(root, "Artist B/Double/CD1/01 Opening.mp3", disc("Opening", "1", "1/2"));
  put_file(root, "Artist B/Double/CD1/02 Middle.mp3", disc("Middle", "2", "1/2"));
  put_file(root, "Artist B/Double/CD2/01 Closing.mp3", disc("Closing", "1", "2/2"));
  for (int i = 1; i <= 3; ++i) {
    const std::string n = std::to_string(i);
    put_file(root, "Various/Best Of/0" + n + " Hit " + n + ".flac",
        tone_flac({"TITLE=Hit " + n, "ARTIST=Singer " + n, "ALBUM=Best Of", "TRACKNUMBER=" + n, "COMPILATION=1", "DATE=2010"},
             22050 * static_cast<std::uint64_t>(i)));
    put_file(root, "Various/Summer Hits/0" + n + " Summer " + n + ".mp3",
        tagged_mp3({{"TIT2", "Summer " + n}, {"TPE1", "Band " + n}, {"TALB", "Summer Hits"}, {"TRCK", n}}, 30 + i));
  }
  put_file(root, "Artist C/Live/01 Live.wav",
      testing::wav_file({{"LIST", testing::info_list({{"INAM", "Live"}, {"IART", "Artist C"}, {"IPRD", "Live Album"}})}},
                        44100 * 4));
  put_file(root, "Artist D/DSD/01 Hi.dsf",
      testing::dsf_file(2822400, 2, 2822400,
                        testing::id3v2_tag(3, {testing::text_frame("TIT2", "Hi"), testing::text_frame("TPE1", "Artist D"),
                                               testing::text_frame("TALB", "DSD Album")})));
  put_file(root, "Loose/untitled.flac", tone_flac({}, 22050));
  put_file(root, "Broken/bad.flac", plain_bytes("this file holds no audio at all"));
  put_file(root, "Broken/bad.wav", plain_bytes("this file holds no audio at all"));
  put_file(root, "Broken/bad.dsf", plain_bytes("this file holds no audio at all"));
  put_file(root, "Broken/empty.mp3", Bytes());
  put_file(root, "Broken/disc.iso", plain_bytes("an image"));
  put_file(root, "Broken/notes.txt", plain_bytes("notes"));
  put_file(root, ".hidden/secret.flac", tone_flac({"TITLE=Secret"}, 22050));
}

// Singles, one file a folder: an album's tracks lie under several artist folders, each tagged
// with its folder's artist and no album artist, so the fill folds them into one compilation;
// a title two artists share with two performers between them (no compilation), and a small
// compilation of three guests, each in a folder of its own.
void singles_tree(const fs::path& root) {
  for (int n = 0; n < 16; ++n) {
    const std::string artist = "Artist 0" + std::to_string(n % 6);
    const std::string album = "Album 0" + std::to_string(n / 4);
    put_file(root, artist + "/" + album + "/0" + std::to_string(n % 4 + 1) + " Track " + std::to_string(n) + ".flac",
        tone_flac({"TITLE=Track " + std::to_string(n), "ARTIST=" + artist, "ALBUM=" + album,
              "TRACKNUMBER=" + std::to_string(n % 4 + 1), "DATE=2005", "GENRE=Genre " + std::to_string(n % 3)},
             44100 + 441 * static_cast<std::uint64_t>(n)));
  }
  put_file(root, "Artist 00/Duo/01 Duo 1.flac", tone_flac({"TITLE=Duo 1", "ARTIST=Artist 00", "ALBUM=Duo"}, 30000));
  put_file(root, "Artist 03/Duo/02 Duo 2.mp3", tagged_mp3({{"TIT2", "Duo 2"}, {"TPE1", "Artist 03"}, {"TALB", "Duo"}}, 33));
  for (int guest = 1; guest <= 3; ++guest) {
    const std::string name = "Guest " + std::to_string(guest);
    put_file(root, "Artist 0" + std::to_string(guest) + "/Guests " + std::to_string(guest) + "/01 " + name + ".flac",
        tone_flac({"TITLE=" + name, "ARTIST=" + name, "ALBUM=Guests", "DATE=2001"}, 20000 + 100 * static_cast<std::uint64_t>(guest)));
  }
  put_file(root, "Artist 05/Empty/empty.flac", Bytes());
}

// Edits to a tree between two scans: a move, a folder renamed, a deletion, an addition and a
// re-tag, each with a later time on what changed.
void edit_scanned_tree(const fs::path& root) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && entry.path().extension() == ".flac" &&
        entry.path().string().find("/.") == std::string::npos && fs::file_size(entry.path()) > 100) {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 4u);
  const fs::path moved = files[0].parent_path() / "Bonus" / files[0].filename();
  fs::create_directories(moved.parent_path());
  fs::rename(files[0], moved);
  fs::remove(files[1]);
  testing::write_file(files[2], tone_flac({"TITLE=Retagged", "ARTIST=Artist Z", "ALBUM=New Album", "TRACKNUMBER=1"}, 44100));
  set_time(files[2], kEditMtime);
  put_file(root, "Added/New/01 New.flac", tone_flac({"TITLE=New", "ARTIST=Artist N", "ALBUM=Newest", "TRACKNUMBER=1"}, 44100),
      kEditMtime);
  const fs::path renamed = files[3].parent_path().parent_path() / (files[3].parent_path().filename().string() + " (Deluxe)");
  fs::rename(files[3].parent_path(), renamed);
  for (const fs::path& changed : {moved.parent_path(), moved.parent_path().parent_path(), files[1].parent_path(),
                                  files[2].parent_path(), root / "Added", root / "Added" / "New", renamed,
                                  renamed.parent_path(), root}) {
    if (fs::exists(changed)) set_time(changed, kEditMtime);
  }
}

// Reads that take a millisecond: a scan killed after its first batch has not written the next.
class SlowWalkedReads : public scanner::tags::TagJobHandlers {
 public:
  jobs::TagDecodeResult decode_walked_file(LocalLibrary& library, const std::string& path) override {
    std::this_thread::sleep_for(1ms);
    return TagJobHandlers::decode_walked_file(library, path);
  }
};

enum class IngestRoad { QueuedTagReads, WalkWritesTags };

// One catalogue, scanned the way the scan orchestration scans one folder.
class IngestCatalogue {
 public:
  // `held_files`: what a first walk holds for the fold before it stages the rest.
  explicit IngestCatalogue(const fs::path& root, std::size_t held_files = Config{}.first_walk_held_files)
      : root_(root), held_files_(held_files) {
    open();
  }

  LocalLibrary& library() { return *library_; }
  const fs::path& data() const { return dir_.path(); }
  Config config() const {
    Config config = testing::config_in(dir_.path());
    config.first_walk_held_files = held_files_;
    return config;
  }
  void close() { library_.reset(); }
  void open() {
    auto opened = LocalLibrary::open(config());
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    library_.emplace(std::move(*opened));
  }

  std::int64_t folder() {
    if (folder_id_ == 0) {
      auto added = library_->add_folder(root_);
      EXPECT_TRUE(added.ok()) << (added.ok() ? "" : added.error().message);
      folder_id_ = added.ok() ? added->id : 0;
    }
    return folder_id_;
  }

  // The walk, the tag reads, materialisation, the freshness snapshot and the catalogue repairs
  // after a scan. A walk without the engine's tag work installed queues its files' reads.
  void scan(IngestRoad road, bool force_full_walk, std::shared_ptr<jobs::JobHandlers> handlers = nullptr) {
    if (!handlers) handlers = std::make_shared<scanner::tags::TagJobHandlers>();
    const std::int64_t id = folder();
    library_->set_job_handlers(road == IngestRoad::WalkWritesTags ? handlers : nullptr);
    scanner::clear_scan_cancel(library_->scan_session());
    auto run = library_->start_scan_for_orchestrator(id, force_full_walk);
    ASSERT_TRUE(run.ok()) << run.error().message;
    library_->set_job_handlers(handlers);
    jobs::parallel_drain::ParallelScanDrainOptions options;
    auto drained = jobs::parallel_drain::drain_read_tags_blocking(
        *library_, jobs::parallel_drain::parallel_drain_folder_ids({id}), options, 600s, 60s);
    ASSERT_TRUE(drained.ok()) << drained.error().message;
    auto materialized = scanner::tags::sweep_materialize_folder_chunked(*library_, id);
    ASSERT_TRUE(materialized.ok()) << materialized.error().message;
    library_->inner()->folder_gate.release_folder_consensus_after_sweeps();
    auto fresh = scanner::freshness::commit_source_freshness_after_ingest(*library_, id, root_.string());
    ASSERT_TRUE(fresh.ok()) << fresh.error().message;
    ASSERT_TRUE(library_->repair_duplicate_files().ok());
    ASSERT_TRUE(library_->merge_split_compilations().ok());
    auto albums = library_->album_ids_for_folder_ids({id});
    ASSERT_TRUE(albums.ok());
    ASSERT_TRUE(library_->split_multi_disc_albums_scoped(*albums).ok());
    ASSERT_TRUE(library_->repair_va_misfiled_albums_scoped(*albums).ok());
    ASSERT_TRUE(library_->repair_duplicate_albums().ok());
    scanner::clear_scan_cancel(library_->scan_session());
    last_run_ = *run;
  }

  // The user retitles and redates the album of the first track with this title.
  void edit_album_of_track(const std::string& track_title) {
    DbConnectionGuard db = library_->connection();
    auto album = db->query_one<std::int64_t>("SELECT album_id FROM tracks WHERE title = ?1 ORDER BY id LIMIT 1",
                                             track_title);
    ASSERT_TRUE(album.ok()) << track_title;
    auto edited = album_edits::apply_atomic_album_edit(*db, *album, {"Edited Title", 1984, std::nullopt},
                                                       catalogue_now_text());
    ASSERT_TRUE(edited.ok()) << edited.error().message;
  }

  // Every row of every table the scan writes, with its ids as stored but a job's and a scan
  // skip's own and its times only as set, the jobs and skips apart with their own ids left out
  // (the drain's workers record the skips of their reads in the order the reads end), the
  // library's stored values (the folder's stored tree as its directories and times, without the
  // moment each value was recorded), and every full-text entry.
  // With `ids_as_stored` off, every id is the key of the row it names, and the full-text entries
  // (which are kept by row id) are left out.
  std::vector<std::string> rows(bool ids_as_stored = true) {
    std::vector<std::string> text;
    {
      auto reader = library_->read_connection();
      const std::set<std::string> own_ids_apart = {"scan_jobs", "scan_skips"};
      std::set<std::string> all_but_those;
      auto tables = reader->prepare("SELECT name FROM sqlite_master WHERE type = 'table'");
      while (tables.ok() && tables->step().value_or(false)) {
        if (!own_ids_apart.contains(tables->get_text(0))) all_but_those.insert(tables->get_text(0));
      }
      if (ids_as_stored) {
        text = testing::catalogue_rows(*reader, root_, dir_.path(), own_ids_apart, {}, true, true);
        for (auto& line : testing::catalogue_rows(*reader, root_, dir_.path(), all_but_those, {}, false, true)) {
          text.push_back(std::move(line));
        }
      } else {
        text = testing::catalogue_rows(*reader, root_, dir_.path(), {}, {}, false, true);
      }
      auto meta = reader->prepare("SELECT key, value FROM library_meta WHERE key NOT LIKE 'scan_dir_tree:%' ORDER BY key");
      while (meta.ok() && meta->step().value_or(false)) {
        static const std::regex kRecordedAt(R"(,?"recorded_at":"[^"]*")");
        text.push_back("library_meta: " + meta->get_text(0) + "=" + std::regex_replace(meta->get_text(1), kRecordedAt, ""));
      }
    }
    auto tree = scanner::change_detection::load_stored_dir_tree(*library_, folder());
    EXPECT_TRUE(tree.ok());
    if (tree.ok() && *tree) {
      for (const auto& dir : (*tree)->dirs()) {
        text.push_back("scan_dir_tree: " + std::string(dir.key) + " " + std::to_string(dir.modified_ns));
      }
    }
    if (!ids_as_stored) return text;
    DbConnectionGuard db = library_->connection();
    for (const std::string index : {"albums_fts", "artists_fts", "tracks_fts"}) {
      auto made = db->exec("CREATE VIRTUAL TABLE IF NOT EXISTS temp." + index + "_entries USING fts5vocab(main, " +
                           index + ", instance)");
      EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().message);
      auto entries =
          db->prepare("SELECT term, doc, col, offset FROM temp." + index + "_entries ORDER BY doc, col, offset, term");
      while (entries.ok() && entries->step().value_or(false)) {
        text.push_back(index + ": " + entries->get_text(1) + " " + entries->get_text(2) + " " + entries->get_text(3) +
                       " " + entries->get_text(0));
      }
    }
    return text;
  }

  const model::ScanRun& last_run() const { return last_run_; }

 private:
  fs::path root_;
  std::size_t held_files_;
  testing::TempDir dir_;
  std::optional<LocalLibrary> library_;
  std::int64_t folder_id_ = 0;
  model::ScanRun last_run_;
};

// What `after` holds that `before` does not and the other way round, one line each: empty when
// the catalogues are alike.
std::string differences(const std::vector<std::string>& before, const std::vector<std::string>& after) {
  std::string text;
  for (const auto& line : testing::row_changes(before, after)) text += line + "\n";
  return text;
}

struct IngestLayout {
  const char* name;
  void (*make)(const fs::path& root);
  // The track whose album the user edits between the scans.
  const char* edited_track;
  // Files whose tags cannot be read at all: they wait for the drain.
  std::int64_t unreadable;
};

class WalkIngestRows : public ::testing::TestWithParam<IngestLayout> {};

TEST_P(WalkIngestRows, a_walk_writing_its_files_once_stores_what_queued_tag_reads_store) {
  testing::TempDir tree;
  const fs::path root = tree.path() / "music";
  GetParam().make(root);
  set_folder_times(root, kTreeMtime);
  // `past_the_hold` holds three files for the fold, then stages what it reads.
  IngestCatalogue queued(root), once(root), past_the_hold(root, 3);
  queued.scan(IngestRoad::QueuedTagReads, true);
  once.scan(IngestRoad::WalkWritesTags, true);
  past_the_hold.scan(IngestRoad::WalkWritesTags, true);
  if (HasFatalFailure()) return;
  EXPECT_EQ(queued.last_run().files_written_with_tags, 0);
  // Every file whose tags could be read was written with them; the rest waited for the drain.
  for (const IngestCatalogue* walked : {&once, &past_the_hold}) {
    EXPECT_EQ(walked->last_run().files_written_with_tags, walked->last_run().files_found - GetParam().unreadable);
  }
  const std::vector<std::string> first = queued.rows();
  EXPECT_GT(first.size(), 100u);
  EXPECT_EQ(differences(first, once.rows()), "") << "first scan";
  EXPECT_EQ(differences(first, past_the_hold.rows()), "") << "first scan past the hold";

  edit_scanned_tree(root);
  if (HasFatalFailure()) return;
  for (IngestCatalogue* catalogue : {&queued, &once, &past_the_hold}) {
    catalogue->edit_album_of_track(GetParam().edited_track);
  }
  if (HasFatalFailure()) return;
  queued.scan(IngestRoad::QueuedTagReads, false);
  once.scan(IngestRoad::WalkWritesTags, false);
  past_the_hold.scan(IngestRoad::WalkWritesTags, false);
  if (HasFatalFailure()) return;
  const std::vector<std::string> rescanned = queued.rows();
  EXPECT_NE(differences(first, rescanned), "") << "the edits changed nothing";
  EXPECT_EQ(differences(rescanned, once.rows()), "") << "after edits and a rescan";
  EXPECT_EQ(differences(rescanned, past_the_hold.rows()), "") << "after edits and a rescan past the hold";
}

INSTANTIATE_TEST_SUITE_P(Layouts, WalkIngestRows,
                         ::testing::Values(IngestLayout{"tidy_albums", &albums_tree, "Opening", 1},
                                           IngestLayout{"scattered_singles", &singles_tree, "Track 5", 0}),
                         [](const auto& info) { return std::string(info.param.name); });


// Trees of many files for the kills: albums of ten tracks in folders of their own, or singles
// of ten-track albums spread over fifty artist folders, one file a folder.
void many_albums(const fs::path& root, int files) {
  for (int i = 0; i < files; ++i) {
    const std::string n = std::to_string(i), album = "Album " + std::to_string(i / 10);
    put_file(root, "Artist " + std::to_string(i / 100) + "/" + album + "/" + n + ".flac",
             tone_flac({"TITLE=Song " + n, "ARTIST=Artist", "ALBUMARTIST=Artist", "ALBUM=" + album,
                        "TRACKNUMBER=" + std::to_string(i % 10 + 1)},
                       44100 + static_cast<std::uint64_t>(i)));
  }
}

void many_singles(const fs::path& root, int files) {
  for (int i = 0; i < files; ++i) {
    const std::string n = std::to_string(i), artist = "Artist " + std::to_string(i % 50);
    const std::string album = "Album " + std::to_string(i / 10);
    put_file(root, artist + "/" + album + "/" + n + ".flac",
             tone_flac({"TITLE=Song " + n, "ARTIST=" + artist, "ALBUM=" + album, "TRACKNUMBER=" + std::to_string(i % 10 + 1)},
                       44100 + static_cast<std::uint64_t>(i)));
  }
}

std::int64_t count_of(const fs::path& db_path, const std::string& sql_text) {
  auto reader = sqlite::Database::open(db_path.string(), sqlite::open_flags::kReadOnly);
  if (!reader) return -1;
  (void)reader->set_busy_timeout(1000ms);
  return reader->query_one<std::int64_t>(sql_text).value_or(-1);
}

struct KilledScan {
  const char* name;
  void (*make)(const fs::path& root, int files);
  // Killed once this count reaches `at` (or at once when it is empty).
  const char* kill_when;
  std::int64_t at;
  std::size_t held_files = Config{}.first_walk_held_files;
};

class KilledWalkIngest : public ::testing::TestWithParam<KilledScan> {};

TEST_P(KilledWalkIngest, the_next_scan_heals_a_first_scan_killed_on_its_way_to_the_catalogue_of_an_unbroken_one) {
  // More than a first fill's batch: a kill after the first lands before the next.
  constexpr int kFiles = 2500;
  testing::TempDir tree;
  const fs::path root = tree.path() / "music";
  GetParam().make(root, kFiles);
  set_folder_times(root, kTreeMtime);

  IngestCatalogue unbroken(root, GetParam().held_files), healed(root, GetParam().held_files);
  unbroken.scan(IngestRoad::WalkWritesTags, false);
  if (HasFatalFailure()) return;
  const std::int64_t folder = healed.folder();
  healed.close();
  const fs::path db_path = healed.config().db_path;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto library = LocalLibrary::open(testing::config_in(healed.data()));
    if (!library) ::_exit(2);
    library->set_job_handlers(std::make_shared<SlowWalkedReads>());
    scanner::clear_scan_cancel(library->scan_session());
    ::_exit(library->start_scan_for_orchestrator(folder, false) ? 0 : 3);
  }
  const std::string when = GetParam().kill_when;
  for (int polls = 0; polls < 60000; ++polls) {
    if (count_of(db_path, when) >= GetParam().at) break;
    std::this_thread::sleep_for(1ms);
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the scan ended before it could be killed";
  const std::int64_t written = count_of(db_path, "SELECT COUNT(*) FROM files");
  EXPECT_LT(written, kFiles);
  EXPECT_EQ(count_of(db_path, "SELECT COUNT(*) FROM scan_runs WHERE status = 'running'"), 1);

  healed.open();
  healed.scan(IngestRoad::WalkWritesTags, false);
  if (HasFatalFailure()) return;
  // The killed run's row stays 'running' beside the row of the run that healed it, and that run
  // looks again for the covers of the albums it finds unchanged and without one, which the
  // unbroken scan's walk had looked for already: those rows aside, the catalogues are alike.
  const auto healed_rows = [](std::vector<std::string> rows) {
    std::erase_if(rows, [](const std::string& row) {
      return row.starts_with("scan_runs:") ||
             (row.starts_with("scan_jobs:") && row.find(" job_type=extract_artwork") != std::string::npos);
    });
    return rows;
  };
  const std::vector<std::string> expected = unbroken.rows(false);
  EXPECT_GT(expected.size(), static_cast<std::size_t>(kFiles));
  EXPECT_EQ(differences(healed_rows(expected), healed_rows(healed.rows(false))), "");
  EXPECT_EQ(healed.last_run().status, "complete");
}

INSTANTIATE_TEST_SUITE_P(
    Kills, KilledWalkIngest,
    ::testing::Values(
        // Albums are written as they are read: killed once the first batch is in.
        KilledScan{"albums_after_the_first_batch", &many_albums, "SELECT COUNT(*) FROM files",
                   static_cast<std::int64_t>(scanner::walk_batch::kFirstWalkBatchFiles)},
        // Singles are held for the fold until the walk ends: killed while held, then once the
        // fill has written its first batch.
        KilledScan{"singles_while_held", &many_singles, "SELECT COUNT(*) FROM scan_runs", 1},
        KilledScan{"singles_in_the_fill", &many_singles, "SELECT COUNT(*) FROM files", 2000},
        // Past the hold, the walk stages what it reads: killed with some of it staged.
        KilledScan{"singles_staged_past_the_hold", &many_singles, "SELECT COUNT(*) FROM files", 1000, 500}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::local
