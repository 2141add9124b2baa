// The rows a first scan of an empty catalogue leaves, ids included, on the two layouts the scan
// benchmark measures: tidy albums (one folder an album) and scattered singles (one file a folder,
// an album's tracks under several artist folders, folded into one compilation afterwards). The
// first fill's road (large batches, the listing indexes built at its end) must store what staged
// files materialised one batch each store: every row, every id and the full-text indexes' entries.
// So must a first fill begun by early batches while tags were still being read, as the app's scan
// fills its album wall, and a walk that reads its files' tags itself and writes each file once
// (the ids of its jobs aside: they follow the order the work was queued in).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvane-local/jobs/parallel_drain.hpp"
#include "corvane-local/scanner/freshness.hpp"
#include "corvane-local/scanner/session.hpp"
#include "corvane-local/scanner/tags/read_tags_job.hpp"
#include "corvane-local/scanner/tags/sweeps.hpp"
#include "support/catalogue_rows.hpp"
#include "support/engine_fixture.hpp"
#include "support/tag_fixtures.hpp"

namespace corvane::local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::int64_t kFillMtime = 1'600'000'000;

// One file of a layout: where it lies under the music folder and its tags as Vorbis comments
// (written as ID3v2.3 frames for the MP3 files).
struct LayoutFile {
  std::string path;
  std::vector<std::pair<std::string, std::string>> tags;
};

std::string two_digits(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// Albums of three tracks in one folder each, every track tagged with its album artist.
std::vector<LayoutFile> tidy_albums() {
  std::vector<LayoutFile> files;
  for (int album = 0; album < 3; ++album) {
    const std::string artist = "Artist " + two_digits(album);
    const std::string title = "Album " + two_digits(album);
    for (int track = 1; track <= 3; ++track) {
      const std::string song = "Song " + std::to_string(album * 3 + track);
      files.push_back({artist + "/" + title + "/" + two_digits(track) + " " + song + (album % 2 == 0 ? ".flac" : ".mp3"),
                       {{"TITLE", song},
                        {"ARTIST", artist},
                        {"ALBUMARTIST", artist},
                        {"ALBUM", title},
                        {"TRACKNUMBER", std::to_string(track)},
                        {"DISCNUMBER", "1"},
                        {"DATE", std::to_string(1990 + album)},
                        {"GENRE", "Genre " + std::to_string(album % 2)}}});
    }
  }
  return files;
}

// Singles: one file a folder, an album's four tracks under four artist folders, each tagged with
// its folder's artist and no album artist. Besides, a compilation whose titles differ by a disc
// suffix (one family for the merge, which keeps the oldest album's title), and a title two
// artists share with only two performers between them (not a compilation: left as two albums).
std::vector<LayoutFile> scattered_singles() {
  std::vector<LayoutFile> files;
  const auto single = [&files](int artist_n, const std::string& album, int track, const std::string& title) {
    const std::string artist = "Artist " + two_digits(artist_n);
    files.push_back({artist + "/" + album + "/" + two_digits(track) + " " + title + (track % 2 == 0 ? ".mp3" : ".flac"),
                     {{"TITLE", title},
                      {"ARTIST", artist},
                      {"ALBUM", album},
                      {"TRACKNUMBER", std::to_string(track)},
                      {"DATE", "2005"},
                      {"GENRE", "Genre " + std::to_string(artist_n % 3)}}});
  };
  for (int n = 0; n < 16; ++n) single(n % 6, "Album " + two_digits(n / 4), n % 4 + 1, "Track " + std::to_string(n));
  for (int n = 0; n < 5; ++n) single(n, n % 2 == 0 ? "Summer" : "Summer (Disc 1)", n + 1, "Summer " + std::to_string(n));
  single(0, "Duo", 1, "Duo 1");
  single(3, "Duo", 2, "Duo 2");
  return files;
}

// The singles with a compilation whose later member holds two of its tracks in one folder: the
// merge keeps that member, whose album has most tracks.
std::vector<LayoutFile> singles_and_a_two_track_folder() {
  std::vector<LayoutFile> files = scattered_singles();
  const auto add = [&files](const std::string& path, const std::string& artist, const std::string& title, int track) {
    files.push_back({path, {{"TITLE", title}, {"ARTIST", artist}, {"ALBUM", "Mixed Hits"}, {"TRACKNUMBER", std::to_string(track)}}});
  };
  add("Artist 01/Mixed Hits/01 Mixed 1.flac", "Artist 01", "Mixed 1", 1);
  add("Artist 02/Mixed Hits/02 Mixed 2.mp3", "Artist 02", "Mixed 2", 2);
  add("Artist 05/Mixed Hits/03 Mixed 3.flac", "Artist 05", "Mixed 3", 3);
  add("Artist 05/Mixed Hits/04 Mixed 4.mp3", "Artist 05", "Mixed 4", 4);
  return files;
}

// The singles with, in every artist folder, a compilation of three guests' tracks, each in its
// own folder (met one after another by the walk), and a compilation of two files with three
// performers, which only the merge's terms make one: the fill makes one album of each and files
// it under Various Artists itself, making that artist after every other as the merge would.
std::vector<LayoutFile> singles_and_small_compilations() {
  std::vector<LayoutFile> files = scattered_singles();
  for (int artist = 0; artist < 6; ++artist) {
    const std::string title = "Guests " + two_digits(artist);
    for (int guest = 1; guest <= 3; ++guest) {
      const std::string name = "Guest " + std::to_string(artist * 3 + guest);
      files.push_back({"Artist " + two_digits(artist) + "/" + title + " " + std::to_string(guest) + "/01 " + name + ".flac",
                       {{"TITLE", name}, {"ARTIST", name}, {"ALBUM", title}, {"DATE", "2001"}}});
    }
  }
  files.push_back({"Artist 04/Pair/01 Pair 1.flac", {{"TITLE", "Pair 1"}, {"ARTIST", "Artist 04"}, {"ALBUM", "Pair"}}});
  files.push_back({"Artist 05/Pair/02 Pair 2.flac",
                   {{"TITLE", "Pair 2"}, {"ARTIST", "Artist 05"}, {"ARTIST", "Guest"}, {"ALBUM", "Pair"}}});
  return files;
}

testing::Bytes file_bytes(const LayoutFile& file, std::size_t seed) {
  if (file.path.ends_with(".mp3")) {
    static const std::map<std::string, std::string> frame_of = {
        {"TITLE", "TIT2"}, {"ARTIST", "TPE1"},      {"ALBUMARTIST", "TPE2"}, {"ALBUM", "TALB"},
        {"TRACKNUMBER", "TRCK"}, {"DISCNUMBER", "TPOS"}, {"DATE", "TYER"},   {"GENRE", "TCON"}};
    std::vector<testing::Id3Frame> frames;
    for (const auto& [key, value] : file.tags) frames.push_back(testing::text_frame(frame_of.at(key), value));
    return testing::mp3_file(testing::id3v2_tag(3, frames), 30 + seed);
  }
  std::vector<std::string> comments;
  for (const auto& [key, value] : file.tags) comments.push_back(key + "=" + value);
  return testing::flac_file(comments, 44100 + 441 * seed, 0);
}

// One catalogue the layout is scanned into; the tree is shared, so both catalogues walk its files
// in the same order.
struct Catalogue {
  testing::TempDir dir;
  std::optional<LocalLibrary> library;
};

void set_fill_mtime(const fs::path& path) {
  const timespec times[2] = {{kFillMtime, 0}, {kFillMtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

void put_tree(const fs::path& root, const std::vector<LayoutFile>& files) {
  for (std::size_t i = 0; i < files.size(); ++i) {
    testing::write_file(root / files[i].path, file_bytes(files[i], i));
    set_fill_mtime(root / files[i].path);
  }
  set_fill_mtime(root);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_directory()) set_fill_mtime(entry.path());
  }
}

enum class Fill { FirstFillSweep, OneFilePerBatch, EarlyBatchesThenSweep, WalkWritesTags };

std::vector<std::int64_t> staged_file_ids(LocalLibrary& library, std::int64_t folder_id) {
  std::vector<std::int64_t> ids;
  auto reader = library.read_connection();
  auto statement = reader->prepare("SELECT file_id FROM staged_tags WHERE folder_id = ?1 ORDER BY file_id");
  EXPECT_TRUE(statement.ok());
  if (!statement.ok() || !statement->bind_all(folder_id).ok()) return ids;
  while (statement->step().value_or(false)) ids.push_back(statement->get<std::int64_t>(0));
  return ids;
}

void exec_on_writer(LocalLibrary& library, const std::string& sql) {
  DbConnectionGuard db = library.connection();
  auto done = db->exec(sql);
  ASSERT_TRUE(done.ok()) << sql << ": " << done.error().message;
}

std::int64_t track_count(LocalLibrary& library) {
  auto reader = library.read_connection();
  return reader->query_one<std::int64_t>("SELECT COUNT(*) FROM tracks").value_or(-1);
}

// The app's early batches while the tag reads still run: two files (a third and two thirds of the
// way in file id order) are still being read, their tags not yet staged; an early batch runs
// before each is read, then the sweep runs after the last read.
void early_batches_then_sweep(LocalLibrary& library, std::int64_t folder_id) {
  const std::vector<std::int64_t> ids = staged_file_ids(library, folder_id);
  ASSERT_GE(ids.size(), 9u);
  const std::vector<std::size_t> unread = {ids.size() / 3, ids.size() * 2 / 3};
  const std::string listed = std::to_string(ids[unread[0]]) + ", " + std::to_string(ids[unread[1]]);
  exec_on_writer(library, "CREATE TEMP TABLE unread_tags AS SELECT * FROM staged_tags WHERE file_id IN (" + listed +
                              "); DELETE FROM staged_tags WHERE file_id IN (" + listed +
                              "); UPDATE scan_jobs SET status = 'running' WHERE job_type = 'read_tags' AND file_id IN (" +
                              listed + ")");
  for (std::size_t position : unread) {
    auto rows = scanner::tags::materialize_while_scanning(library, {folder_id}, 300);
    ASSERT_TRUE(rows.ok()) << rows.error().message;
    // The album wall gets the files read so far, up to the first still being read.
    const std::int64_t tracks = track_count(library);
    EXPECT_GT(tracks, 0);
    EXPECT_LE(tracks, static_cast<std::int64_t>(position));
    const std::string id = std::to_string(ids[position]);
    exec_on_writer(library, "INSERT INTO staged_tags SELECT * FROM temp.unread_tags WHERE file_id = " + id +
                                "; UPDATE scan_jobs SET status = 'complete' WHERE job_type = 'read_tags' AND file_id = " + id);
  }
  auto materialized = scanner::tags::sweep_materialize_folder_chunked(library, folder_id);
  ASSERT_TRUE(materialized.ok()) << materialized.error().message;
  ASSERT_GT(*materialized, 0u);
  exec_on_writer(library, "DROP TABLE temp.unread_tags");
}

// The first scan as the orchestration runs it once the walk has ended (the walk, the tag reads,
// materialisation, the freshness snapshot), then the compilation merge that follows a scan.
// Every fill but `WalkWritesTags` walks before the tag work is installed, so that the walk queues
// its files' reads and the drain stages their tags. `OneFilePerBatch` materialises the staged
// files one batch each, as small later scans do; `EarlyBatchesThenSweep` as the app's scan does,
// some early while tags are still being read. The albums the fill wrote go to `albums_written`,
// and the enrichment jobs it queued for albums it did not write to `orphan_album_jobs`.
void first_scan(LocalLibrary& library, const fs::path& root, Fill fill, std::int64_t& albums_written,
                std::int64_t& orphan_album_jobs) {
  if (fill == Fill::WalkWritesTags) library.set_job_handlers(std::make_shared<scanner::tags::TagJobHandlers>());
  scanner::clear_scan_cancel(library.scan_session());
  auto added = library.add_folder(root);
  ASSERT_TRUE(added.ok()) << added.error().message;
  auto run = library.start_scan_for_orchestrator(added->id, true);
  ASSERT_TRUE(run.ok()) << run.error().message;
  library.set_job_handlers(std::make_shared<scanner::tags::TagJobHandlers>());
  jobs::parallel_drain::ParallelScanDrainOptions options;
  auto drained = jobs::parallel_drain::drain_read_tags_blocking(
      library, jobs::parallel_drain::parallel_drain_folder_ids({added->id}), options, 600s, 60s);
  ASSERT_TRUE(drained.ok()) << drained.error().message;
  if (fill == Fill::WalkWritesTags) {
    EXPECT_EQ(run->files_written_with_tags, run->files_found);
    auto materialized = scanner::tags::sweep_materialize_folder_chunked(library, added->id);
    ASSERT_TRUE(materialized.ok()) << materialized.error().message;
    ASSERT_EQ(*materialized, 0u) << "a walk that writes its files' tags leaves none staged";
  } else if (fill == Fill::FirstFillSweep) {
    auto materialized = scanner::tags::sweep_materialize_folder_chunked(library, added->id);
    ASSERT_TRUE(materialized.ok()) << materialized.error().message;
    ASSERT_GT(*materialized, 0u);
  } else if (fill == Fill::EarlyBatchesThenSweep) {
    early_batches_then_sweep(library, added->id);
    if (::testing::Test::HasFatalFailure()) return;
  } else {
    std::optional<std::int64_t> after;
    while (true) {
      auto batch = scanner::tags::prepare_materialize_batch(library, added->id, std::nullopt, after, 1);
      ASSERT_TRUE(batch.ok()) << batch.error().message;
      if (!batch->last_file_id) break;
      after = batch->last_file_id;
      auto written = scanner::tags::write_materialize_batch(library, added->id, std::nullopt, *batch);
      ASSERT_TRUE(written.ok()) << written.error().message;
      ASSERT_EQ(written->rows, 1u);
    }
  }
  auto fresh = scanner::freshness::commit_source_freshness_after_ingest(library, added->id, root.string());
  ASSERT_TRUE(fresh.ok()) << fresh.error().message;
  {
    auto reader = library.read_connection();
    auto albums = reader->query_one<std::int64_t>("SELECT COUNT(*) FROM albums");
    ASSERT_TRUE(albums.ok());
    albums_written = *albums;
    auto orphans = reader->query_one<std::int64_t>(
        "SELECT COUNT(*) FROM scan_jobs WHERE job_type = 'enrich_album' "
        "AND CAST(substr(file_path, 14) AS INTEGER) NOT IN (SELECT id FROM albums)");
    ASSERT_TRUE(orphans.ok());
    orphan_album_jobs = *orphans;
  }
  auto merged = library.merge_split_compilations();
  ASSERT_TRUE(merged.ok()) << merged.error().message;
  scanner::clear_scan_cancel(library.scan_session());
}

// Every row with its ids as stored but a job's own, the jobs (with `job_order`) in the order of
// their ids, then every entry of the three full-text indexes. A job's own id is left out: a fill
// that folds a file queues no enrichment job for the album the file would have made, where a
// fill one by one makes that album, queues its job and leaves the merge to purge it, so the jobs
// after it take other ids.
std::string dump(LocalLibrary& library, const fs::path& root, const fs::path& data_dir, bool job_order) {
  std::string text;
  {
    auto reader = library.read_connection();
    for (const auto& line : testing::catalogue_rows(*reader, root, data_dir, {"scan_jobs"}, {}, true)) text += line + "\n";
    std::set<std::string> all_but_jobs;
    auto tables = reader->prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name != 'scan_jobs'");
    while (tables.ok() && tables->step().value_or(false)) all_but_jobs.insert(tables->get_text(0));
    for (const auto& line : testing::catalogue_rows(*reader, root, data_dir, all_but_jobs)) text += line + "\n";
    if (job_order) {
      auto jobs = reader->prepare("SELECT job_type, file_path FROM scan_jobs ORDER BY id");
      std::size_t place = 0;
      while (jobs.ok() && jobs->step().value_or(false)) {
        std::string path = jobs->get_text(1);
        if (path.starts_with(root.string() + "/")) path.erase(0, root.string().size() + 1);
        text += "job " + std::to_string(++place) + ": " + jobs->get_text(0) + " " + path + "\n";
      }
    }
  }
  DbConnectionGuard db = library.connection();
  for (const std::string index : {"albums_fts", "artists_fts", "tracks_fts"}) {
    auto made = db->exec("CREATE VIRTUAL TABLE IF NOT EXISTS temp." + index + "_entries USING fts5vocab(main, " +
                         index + ", instance)");
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().message);
    auto statement =
        db->prepare("SELECT term, doc, col, offset FROM temp." + index + "_entries ORDER BY doc, col, offset, term");
    EXPECT_TRUE(statement.ok()) << index;
    while (statement.ok() && statement->step().value_or(false)) {
      text += index + ": " + statement->get_text(1) + " " + statement->get_text(2) + " " + statement->get_text(3) +
              " " + statement->get_text(0) + "\n";
    }
  }
  return text;
}

struct Layout {
  const char* name;
  std::vector<LayoutFile> (*files)();
  // Whether the first fill folds the compilations' albums as it writes, so that it writes fewer.
  bool folded;
  // The albums the first fill writes: a compilation whose every file names one title gets one,
  // filed by the fill itself; one whose titles differ keeps two for the merge.
  std::int64_t swept_albums;
};

class FirstFillRows : public ::testing::TestWithParam<Layout> {};

TEST_P(FirstFillRows, first_fill_stores_the_rows_and_ids_of_files_materialised_one_by_one) {
  testing::TempDir tree;
  const fs::path root = tree.path() / "music";
  put_tree(root, GetParam().files());
  std::map<Fill, std::string> found;
  std::map<Fill, std::int64_t> albums_written, orphan_album_jobs;
  std::string one_by_one_jobs_apart, walk_writes_tags;
  for (Fill fill : {Fill::OneFilePerBatch, Fill::FirstFillSweep, Fill::EarlyBatchesThenSweep, Fill::WalkWritesTags}) {
    Catalogue catalogue;
    auto opened = LocalLibrary::open(testing::config_in(catalogue.dir.path()));
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    catalogue.library.emplace(std::move(*opened));
    first_scan(*catalogue.library, root, fill, albums_written[fill], orphan_album_jobs[fill]);
    if (::testing::Test::HasFatalFailure()) return;
    found[fill] = dump(*catalogue.library, root, catalogue.dir.path(), fill != Fill::WalkWritesTags);
    if (fill == Fill::OneFilePerBatch) one_by_one_jobs_apart = dump(*catalogue.library, root, catalogue.dir.path(), false);
    // CORVANE_FIRST_FILL_ROWS=FILE keeps what each road stored, for a look at the rows.
    if (const char* out = std::getenv("CORVANE_FIRST_FILL_ROWS")) {
      static const std::map<Fill, std::string> kRoad = {{Fill::FirstFillSweep, " first fill\n"},
                                                        {Fill::OneFilePerBatch, " one by one\n"},
                                                        {Fill::EarlyBatchesThenSweep, " early batches, then the sweep\n"},
                                                        {Fill::WalkWritesTags, " the walk writes tags\n"}};
      std::ofstream(out, std::ios::app) << "== " << GetParam().name << kRoad.at(fill) << found[fill];
    }
  }
  EXPECT_NE(found[Fill::FirstFillSweep].find("albums: id="), std::string::npos);
  EXPECT_EQ(albums_written[Fill::FirstFillSweep], GetParam().swept_albums);
  // The early batches leave the sweep a first fill, and so does a walk that writes its files'
  // tags: the same rows, and on singles the fold.
  for (Fill fill : {Fill::FirstFillSweep, Fill::EarlyBatchesThenSweep, Fill::WalkWritesTags}) {
    const std::string& expected = fill == Fill::WalkWritesTags ? one_by_one_jobs_apart : found[Fill::OneFilePerBatch];
    EXPECT_EQ(found[fill], expected) << (fill == Fill::FirstFillSweep ? "first fill"
                                         : fill == Fill::WalkWritesTags ? "the walk writes tags"
                                                                        : "early batches");
    if (GetParam().folded) {
      EXPECT_LT(albums_written[fill], albums_written[Fill::OneFilePerBatch]);
    } else {
      EXPECT_EQ(albums_written[fill], albums_written[Fill::OneFilePerBatch]);
    }
    // A folded file's album is never written, and no job waits for the merge to purge it.
    EXPECT_EQ(orphan_album_jobs[fill], 0) << static_cast<int>(fill);
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, FirstFillRows,
                         ::testing::Values(Layout{"tidy_albums", &tidy_albums, false, 3},
                                           Layout{"scattered_singles", &scattered_singles, true, 8},
                                           Layout{"singles_and_small_compilations", &singles_and_small_compilations, true, 18},
                                           Layout{"singles_and_a_two_track_folder", &singles_and_a_two_track_folder, false, 26}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::local
