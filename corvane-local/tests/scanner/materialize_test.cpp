#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <string>
#include <vector>

#include "support/engine_fixture.hpp"
#include "corvane-local/io.hpp"
#include "corvane-local/scan_skips/scan_skips.hpp"
#include "corvane-local/scanner/tags/folder_gate.hpp"
#include "corvane-local/scanner/tags/materialize.hpp"
#include "corvane-local/scanner/tags/normalize.hpp"
#include "corvane-local/scanner/tags/persist_track.hpp"
#include "corvane-local/scanner/tags/staged.hpp"
#include "corvane-local/scanner/tags/sweeps.hpp"

namespace corvane::local::scanner::tags {
namespace {

struct FileSpec {
  std::string relative_path;
  TrackTags tags;
};

TrackTags tagged(std::optional<std::string> album, std::optional<std::string> album_artist,
                 std::vector<std::string> artists) {
  TrackTags tags;
  tags.album = std::move(album);
  tags.album_artist = std::move(album_artist);
  tags.artists = std::move(artists);
  tags.title = "t";
  tags.codec = "FLAC";
  tags.sample_rate = 44100;
  return tags;
}

template <typename Change>
TrackTags with(TrackTags tags, Change change) {
  change(tags);
  return tags;
}

class Materialize : public testing::EngineTest {
 protected:
  FolderGate& gate() { return library().inner()->folder_gate; }
  struct StagedFile {
    std::int64_t folder_id;
    std::int64_t file_id;
    std::string path;
    TrackTags tags;
  };

  void SetUp() override {
    EngineTest::SetUp();
    gate().reset_folder_consensus_cache();
  }

  // What a scan does for each file: the walk registers it, the read job snapshots and stages it.
  void stage(const StagedFile& file) {
    gate().register_walked_audio_file(file.path);
    gate().store_folder_tag_snapshot(file.path, file.tags);
    DbConnectionGuard db = library().connection();
    ASSERT_TRUE(stage_decoded_tags_on_connection(*db, file.file_id, file.folder_id, file.tags));
  }

  std::vector<StagedFile> stage_folder(const std::string& root, const std::vector<FileSpec>& specs) {
    const std::int64_t folder = add_folder_row(root);
    std::vector<StagedFile> staged;
    for (const auto& spec : specs) {
      const std::string path = root + "/" + spec.relative_path;
      staged.push_back({folder, add_file_row(folder, path), path, spec.tags});
      stage(staged.back());
    }
    return staged;
  }

  std::vector<std::string> rows(const std::string& sql_text) {
    auto reader = library().read_connection();
    auto statement = reader->prepare(sql_text);
    EXPECT_TRUE(statement) << sql_text;
    std::vector<std::string> found;
    while (statement && statement->step().value_or(false)) found.push_back(statement->get<std::string>(0));
    return found;
  }

  std::vector<std::string> albums_of_folder(std::int64_t folder) {
    return rows(
        "SELECT a.title || '|' || ar.name || '|' || a.track_count FROM albums a "
        "JOIN artists ar ON ar.id = a.album_artist_id WHERE a.id IN (SELECT t.album_id FROM tracks t "
        "JOIN files f ON f.id = t.file_id WHERE f.folder_id = " +
        std::to_string(folder) + ") ORDER BY 1");
  }

  // Everything materialisation writes, without the update times.
  std::vector<std::string> catalogue_dump() {
    std::vector<std::string> dump;
    for (const char* query :
         {"SELECT id || '|' || title || '|' || sort_title || '|' || album_artist_id || '|' || "
          "IFNULL(year, '') || '|' || track_count || '|' || IFNULL(disc_count, '') || '|' || identity_key "
          "|| '|' || created_at FROM albums ORDER BY id",
          "SELECT id || '|' || name || '|' || sort_name || '|' || created_at FROM artists ORDER BY id",
          "SELECT id || '|' || file_id || '|' || title || '|' || album_id || '|' || IFNULL(track_number, '') || "
          "'|' || IFNULL(disc_number, '') || '|' || IFNULL(duration_ms, '') || '|' || status || '|' || "
          "created_at FROM tracks ORDER BY id",
          "SELECT track_id || '|' || artist_id || '|' || role FROM track_artists ORDER BY 1",
          "SELECT album_id || '|' || artist_id || '|' || role FROM album_artists ORDER BY 1",
          "SELECT track_id || '|' || genre_id FROM track_genres ORDER BY 1",
          "SELECT id || '|' || name FROM genres ORDER BY 1",
          "SELECT job_type || '|' || file_path || '|' || status FROM scan_jobs ORDER BY id"}) {
      for (auto& row : rows(query)) dump.push_back(std::move(row));
    }
    return dump;
  }

  Result<MaterializationSweepSummary> sweep(std::int64_t folder) {
    return sweep_materialize_ready_folders(library(), std::vector<std::int64_t>{folder}, "test");
  }

  std::int64_t count(const std::string& sql_text) { return scalar<std::int64_t>(sql_text); }
};

TEST_F(Materialize, TagCasesYieldTheAlbumsTheirRulesGiveAndAgainChangeNothing) {
  struct Case {
    const char* name;
    std::vector<FileSpec> files;
    std::vector<std::string> albums;  // title|album artist|track count
  };
  const std::vector<Case> cases = {
      {"an album artist wins over differing track artists",
       {{"X/1.flac", tagged("X", "A", {"P"})}, {"X/2.flac", tagged("X", "A", {"Q"})}},
       {"X|A|2"}},
      {"a shared track artist becomes the album artist",
       {{"Y/1.flac", tagged("Y", std::nullopt, {"S"})}, {"Y/2.flac", tagged("Y", std::nullopt, {"S"})}},
       {"Y|S|2"}},
      {"three track artists under one title make a compilation",
       {{"Hits/1.flac", tagged("Hits", std::nullopt, {"B"})},
        {"Hits/2.flac", tagged("Hits", std::nullopt, {"C"})},
        {"Hits/3.flac", tagged("Hits", std::nullopt, {"D"})}},
       {"Hits|Various Artists|3"}},
      {"one file flagged as a compilation files its whole directory under Various Artists",
       {{"Mix/1.flac", with(tagged("Mix", std::nullopt, {"E"}), [](TrackTags& t) { t.is_compilation = true; })},
        {"Mix/2.flac", tagged("Mix", std::nullopt, {"F"})}},
       {"Mix|Various Artists|2"}},
      {"a various-artists album artist is filed under the one Various Artists",
       {{"Va/1.flac", tagged("Va", "V/A", {"G"})}, {"Va/2.flac", tagged("Va", " various artists ", {"H"})}},
       {"Va|Various Artists|2"}},
      {"disc folders without disc tags join one album",
       {{"Z/CD1/1.flac", tagged("Z", "K", {"K"})}, {"Z/CD2/1.flac", tagged("Z", "K", {"K"})}},
       {"Z|K|2"}},
      {"disc numbers in the tags split an album per disc",
       {{"W/1.flac", with(tagged("W", "L", {"L"}), [](TrackTags& t) { t.disc_number = 1; })},
        {"W/2.flac", with(tagged("W", "L", {"L"}), [](TrackTags& t) { t.disc_number = 2; })}},
       {"W|L|1", "W|L|1"}},
      {"a DSD and a PCM file of one album are two albums",
       {{"D/1.flac", tagged("D", "M", {"M"})},
        {"D/2.dsf", with(tagged("D", "M", {"M"}), [](TrackTags& t) {
           t.is_dsd = true;
           t.duration_ms = 1000;
         })}},
       {"D|M|1", "D|M|1"}},
      {"titles that normalise alike share an album named by the first file",
       {{"N/1.flac", tagged("The  Album", "O", {"O"})}, {"N/2.flac", tagged("the album", "O", {"O"})}},
       {"The  Album|O|2"}},
      {"untagged files fall back to the folder and file names",
       {{"Folder Name/Track One.flac", TrackTags{}}},
       {"Folder Name|Unknown Artist|1"}},
      {"an album artist with blanks around it is trimmed",
       {{"T/1.flac", tagged("T", "  R  ", {"R"})}},
       {"T|R|1"}},
  };

  std::vector<std::vector<StagedFile>> staged;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gate().reset_folder_consensus_cache();
    staged.push_back(stage_folder((dir_.path() / "m" / std::to_string(staged.size())).string(), c.files));
    const std::int64_t folder = staged.back().front().folder_id;
    auto summary = sweep(folder);
    ASSERT_TRUE(summary) << summary.error().message;
    EXPECT_EQ(summary->staged_rows, c.files.size());
    auto albums = albums_of_folder(folder);
    EXPECT_EQ(albums, c.albums);
    EXPECT_EQ(count("SELECT COUNT(*) FROM staged_tags WHERE folder_id = " + std::to_string(folder)), 0);
  }
  EXPECT_EQ(rows("SELECT title FROM tracks WHERE file_id = " + std::to_string(staged[9][0].file_id)),
            std::vector<std::string>{"Track One"});
  EXPECT_EQ(rows("SELECT a.name FROM track_artists ta JOIN artists a ON a.id = ta.artist_id "
                 "JOIN tracks t ON t.id = ta.track_id WHERE t.file_id = " +
                 std::to_string(staged[2][1].file_id)),
            std::vector<std::string>{"C"});

  // A second scan of the same files (new snapshots, restaged rows) changes nothing.
  const auto before = catalogue_dump();
  for (const auto& folder_files : staged) {
    gate().reset_folder_consensus_cache();
    for (const auto& file : folder_files) stage(file);
    ASSERT_TRUE(sweep(folder_files.front().folder_id));
  }
  EXPECT_EQ(catalogue_dump(), before);
}

TEST_F(Materialize, RematerialisingAppliesTheTrackRules) {
  const std::int64_t folder = add_folder_row("/m");
  const std::int64_t file = add_file_row(folder, "/m/A/1.flac");
  auto persist = [&](const TrackTags& tags) {
    DbConnectionGuard db = library().connection();
    auto transaction = sqlite::Transaction::begin(*db);
    ASSERT_TRUE(transaction);
    auto persisted = persist_tags_in_transaction(*db, file, tags);
    ASSERT_TRUE(persisted) << persisted.error().message;
    ASSERT_TRUE(transaction->commit());
  };
  auto track = [&](const std::string& columns) {
    return scalar("SELECT " + columns + " FROM tracks WHERE file_id = " + std::to_string(file));
  };
  auto set_track = [&](const std::string& assignment) {
    exec_insert("UPDATE tracks SET " + assignment + " WHERE file_id = " + std::to_string(file));
  };

  persist(TrackTags{});
  EXPECT_EQ(track("title || '|' || sort_title"), "Untitled|" + natural_sort_key("Untitled"));
  EXPECT_EQ(scalar("SELECT a.title FROM albums a JOIN tracks t ON t.album_id = a.id"), "Unknown Album");

  struct Case {
    const char* name;
    std::string stored;  // assignment before the re-read
    std::function<void(TrackTags&)> tags;
    std::string columns;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a corrected track number replaces the stored one", "track_number = 3, disc_number = 1",
       [](TrackTags& t) { t.track_number = 4; t.disc_number = 2; }, "track_number || '/' || disc_number", "4/2"},
      {"a missing number takes the tag's", "track_number = NULL", [](TrackTags& t) { t.track_number = 4; },
       "track_number", "4"},
      {"a tag without a number keeps the stored one", "track_number = 3, disc_number = 2", [](TrackTags&) {},
       "track_number || '/' || disc_number", "3/2"},
      {"numbers the user edited stay, technical values follow the file",
       "track_number = 3, title = 'Mine', user_edited = 1",
       [](TrackTags& t) { t.track_number = 4; t.title = "Theirs"; t.sample_rate = 96000; t.codec = "ALAC"; },
       "track_number || '|' || title || '|' || sample_rate || '|' || codec", "3|Mine|96000|ALAC"},
      {"a zero duration is filled", "user_edited = 0, duration_ms = 0", [](TrackTags& t) { t.duration_ms = 216000; },
       "duration_ms", "216000"},
      {"a known duration stays", "duration_ms = 215000", [](TrackTags& t) { t.duration_ms = 216000; },
       "duration_ms", "215000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_track(c.stored);
    TrackTags tags;
    c.tags(tags);
    persist(tags);
    EXPECT_EQ(track(c.columns), c.expected);
  }
}

TEST_F(Materialize, UserEditedAlbumKeepsItsLinksAndKeylessAlbumIsAdopted) {
  const std::int64_t folder = add_folder_row("/m");
  const std::int64_t artist = exec_insert("INSERT INTO artists(name, sort_name) VALUES ('A', 'a')");
  const std::int64_t old_album = exec_insert(
      "INSERT INTO albums(title, sort_title, album_artist_id, created_at, updated_at) VALUES ('Old', 'old', " +
      std::to_string(artist) + ", 'x', 'x')");
  auto persist = [&](std::int64_t file, const TrackTags& tags) {
    DbConnectionGuard db = library().connection();
    auto transaction = sqlite::Transaction::begin(*db);
    ASSERT_TRUE(transaction);
    ASSERT_TRUE(persist_tags_in_transaction(*db, file, tags));
    ASSERT_TRUE(transaction->commit());
  };
  const std::int64_t first = add_file_row(folder, "/m/Old/1.flac");
  persist(first, with(tagged("Old", "A", {"A"}), [](TrackTags& t) { t.genres = {"Rock", " Rock"}; }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM albums"), 1);
  EXPECT_NE(scalar("SELECT identity_key FROM albums WHERE id = " + std::to_string(old_album)), "");
  EXPECT_EQ(count("SELECT COUNT(*) FROM genres"), 2);

  exec_insert("UPDATE albums SET user_edited = 1, year = 1999");
  persist(first, with(tagged("Old", "A", {"Other"}), [](TrackTags& t) { t.year = 2005; }));
  EXPECT_EQ(rows("SELECT a.name FROM track_artists ta JOIN artists a ON a.id = ta.artist_id"),
            std::vector<std::string>{"A"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM track_genres"), 2);
  EXPECT_EQ(count("SELECT year FROM albums"), 1999);
  EXPECT_EQ(count("SELECT track_count FROM albums"), 1);
}

TEST_F(Materialize, FilesWrittenTogetherGetTheRowsAndIdsOfFilesWrittenOneByOne) {
  // Every row a batch writes, with its id and without its times, read inside the batch's transaction.
  const auto dump = [](sqlite::Database& db) {
    std::vector<std::string> found;
    for (const char* query :
         {"SELECT id || '|' || title || '|' || album_artist_id || '|' || IFNULL(track_count, '') || '|' || "
          "IFNULL(disc_count, '') || '|' || IFNULL(identity_key, '') || '|' || IFNULL(musicbrainz_release_id, '') || "
          "'|' || IFNULL(artwork_id, '') FROM albums",
          "SELECT id || '|' || name || '|' || IFNULL(sort_name, '') FROM artists",
          "SELECT id || '|' || file_id || '|' || title || '|' || sort_title || '|' || album_id || '|' || "
          "IFNULL(track_number, '') || '|' || IFNULL(disc_number, '') || '|' || IFNULL(codec, '') || '|' || "
          "IFNULL(sample_rate, '') || '|' || IFNULL(musicbrainz_recording_id, '') || '|' || status FROM tracks",
          "SELECT track_id || '|' || artist_id || '|' || role FROM track_artists",
          "SELECT album_id || '|' || artist_id || '|' || role FROM album_artists",
          "SELECT track_id || '|' || genre_id FROM track_genres", "SELECT id || '|' || name FROM genres",
          "SELECT id || '|' || job_type || '|' || IFNULL(file_id, '') || '|' || IFNULL(file_path, '') || '|' || status "
          "FROM scan_jobs",
          "SELECT stable_id || '|' || entity_type || '|' || row_id FROM stable_ids",
          "SELECT id || '|' || status FROM files", "SELECT file_id FROM walk_file_artwork",
          "SELECT id || '|' || hash FROM artwork"}) {
      auto statement = db.prepare(std::string(query) + " ORDER BY 1");
      EXPECT_TRUE(statement) << query;
      while (statement && statement->step().value_or(false)) found.push_back(statement->get<std::string>(0));
    }
    return found;
  };
  const auto people = [](TrackTags tags, std::vector<std::string> composers, std::vector<std::string> genres) {
    tags.composers = std::move(composers);
    tags.genres = std::move(genres);
    return tags;
  };
  struct Case {
    const char* name;
    std::vector<FileSpec> earlier;  // written and committed first
    std::vector<FileSpec> files;
    // Files (by index) whose file has an open artwork job before the batch.
    std::vector<std::size_t> artwork_job_open;
    // Files (by index) whose artwork the walk parked.
    std::vector<std::size_t> walk_art_parked = {};
    // Rows the catalogue has before the case.
    std::vector<const char*> catalogue = {};
  };
  const std::vector<Case> cases = {
      {"interleaved albums whose performers, composers and genres are new artists and genres",
       {},
       {{"X/1.flac", people(tagged("X", "A", {"P1", "P2"}), {"C1"}, {"Rock"})},
        {"Y/1.flac", people(tagged("Y", "B", {"P3"}), {}, {"Jazz", "Rock"})},
        {"X/2.flac", with(people(tagged("X", "A", {"P1"}), {"C2"}, {"Pop"}), [](TrackTags& t) {
           t.track_number = 2;
           t.musicbrainz_release_id = "rel-x";
         })},
        {"Y/2.flac", with(tagged("Y", "V/A", {"P4"}), [](TrackTags& t) { t.disc_number = 2; })},
        {"Z/1.flac", with(tagged("Z", "C1", {"P2"}), [](TrackTags& t) { t.is_compilation = true; })}},
       {}},
      {"an album one of whose later files already has an open artwork job",
       {},
       {{"Art/1.flac", tagged("Art", "D", {"D"})}, {"Art/2.flac", tagged("Art", "D", {"D"})},
        {"Art/3.flac", tagged("Art", "D", {"D"})}},
       {1}},
      {"files joining albums of an earlier batch",
       {{"E/1.flac", tagged("E", "F", {"F"})}},
       {{"E/2.flac", with(tagged("E", "F", {"G"}), [](TrackTags& t) { t.musicbrainz_release_id = "rel-e"; })},
        {"E/3.flac", tagged("E", "F", {"F", "H"})}},
       {}},
      {"a batch with a file that has a track already",
       {{"R/1.flac", tagged("R", "S", {"S"})}},
       {{"R/2.flac", tagged("R", "S", {"S"})}, {"R/1.flac", tagged("R", "S", {"T"})}},
       {}},
      {"a batch with files whose album artist the catalogue decides",
       {},
       {{"U/1.flac", tagged("U", std::nullopt, {"K"})}, {"U/2.flac", tagged("U", std::nullopt, {"L"})},
        {"U/3.flac", tagged("U", std::nullopt, {"M"})}, {"W/1.flac", TrackTags{}}},
       {}},
      {"singles of albums filed under several artists, whose album artists the catalogue decides",
       {{"A1/S/1.flac", tagged("S", std::nullopt, {"A1"})}, {"A2/S/1.flac", tagged("S", std::nullopt, {"A2"})}},
       {{"A3/S/1.flac", tagged("S", std::nullopt, {"A3"})},
        {"A3/T/1.flac", tagged("T", std::nullopt, {"A3"})},
        {"A3/U/1.flac", tagged("U", "A3", {"A3"})},
        {"A4/S/1.flac", tagged("S", std::nullopt, {"A4"})},
        {"A4/T/1.flac", tagged("The T", std::nullopt, {"A4"})},
        {"A5/T/1.flac", tagged(" t ", std::nullopt, {"A5"})},
        {"A5/V/1.flac", tagged("V", std::nullopt, {"A5"})}},
       {}},
      {"a file filed in an album whose stored title differs from its own, which a later file's "
       "compilation reads",
       {{"F/1.flac", with(tagged("Foo (Disc 2)", "X", {"P1", "P2"}), [](TrackTags& t) { t.disc_number = 2; })}},
       {{"F/2.flac", with(tagged("Foo", "X", {"P3"}), [](TrackTags& t) { t.disc_number = 2; })},
        {"G/1.flac", tagged("foo (disc 2)", std::nullopt, {"P4"})}},
       {}},
      {"an album without a key taken over by its title and artist, and walk artwork parked for "
       "files of another album",
       {},
       {{"K/1.flac", people(tagged("K", "N", {"N"}), {"N"}, {"Folk"})},
        {"P/1.flac", tagged("P", "Q", {"Q"})},
        {"K/2.flac", tagged("K", "N", {"O"})},
        {"P/2.flac", tagged("P", "Q", {"Q"})},
        {"P/3.flac", tagged("P", "Q", {"Q"})}},
       {},
       {2, 3},
       {"INSERT INTO artists(name, sort_name) VALUES ('N', 'N')",
        "INSERT INTO albums(title, sort_title, album_artist_id, created_at, updated_at) "
        "SELECT 'K', 'K', id, '2020-01-01', '2020-01-01' FROM artists WHERE name = 'N'"}},
      {"two albums without a key of one title and artist, taken by files of two folders in turn, and a "
       "third folder's file that makes its own",
       {},
       {{"KK1/1.flac", tagged("KK", "NN", {"NN"})},
        {"KK2/1.flac", tagged("KK", "NN", {"NN"})},
        {"KK1/2.flac", tagged("KK", "NN", {"NN"})},
        {"KK3/1.flac", tagged("KK", "NN", {"NN"})}},
       {},
       {},
       {"INSERT INTO artists(name, sort_name) VALUES ('NN', 'NN')",
        "INSERT INTO albums(title, sort_title, album_artist_id, created_at, updated_at) "
        "SELECT 'KK', 'KK', id, '2020-01-01', '2020-01-01' FROM artists WHERE name = 'NN'",
        "INSERT INTO albums(title, sort_title, album_artist_id, identity_key, created_at, updated_at) "
        "SELECT 'KK', 'KK', id, ' ', '2020-01-01', '2020-01-01' FROM artists WHERE name = 'NN'"}},
      {"an album without a key whose edit mark is neither 0 nor 1",
       {},
       {{"M/1.flac", tagged("M", "J", {"J", "I"})}, {"M/2.flac", tagged("M", "J", {"H"})}},
       {},
       {},
       {"INSERT INTO artists(name, sort_name) VALUES ('J', 'J')",
        "INSERT INTO albums(title, sort_title, album_artist_id, user_edited, created_at, updated_at) "
        "SELECT 'M', 'M', id, 2, '2020-01-01', '2020-01-01' FROM artists WHERE name = 'J'"}},
  };

  // Catalogues that keep stable ids have this table.
  exec_insert(
      "CREATE TABLE stable_ids (stable_id TEXT PRIMARY KEY, entity_type TEXT NOT NULL, "
      "row_id INTEGER NOT NULL, fingerprint TEXT NOT NULL, created_at INTEGER NOT NULL, "
      "UNIQUE(entity_type, row_id))");
  int root = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = "/together/" + std::to_string(root++);
    const std::int64_t folder = add_folder_row(base);
    std::map<std::string, std::int64_t> file_ids;
    const auto files_of = [&](const std::vector<FileSpec>& specs) {
      std::vector<FileTags> files;
      for (const auto& spec : specs) {
        const std::string path = base + "/" + spec.relative_path;
        if (!file_ids.contains(path)) file_ids[path] = add_file_row(folder, path);
        files.push_back({file_ids[path], spec.tags, std::nullopt});
      }
      return files;
    };
    if (!c.earlier.empty()) {
      const auto earlier = files_of(c.earlier);
      DbConnectionGuard db = library().connection();
      auto transaction = sqlite::Transaction::begin(*db);
      ASSERT_TRUE(transaction);
      MaterializeBatch batch;
      ASSERT_TRUE(persist_files_in_transaction(*db, earlier, batch));
      ASSERT_TRUE(batch.finish(*db));
      ASSERT_TRUE(transaction->commit());
    }
    const auto files = files_of(c.files);
    for (std::size_t index : c.artwork_job_open) {
      add_job("extract_artwork", folder, files[index].file_id, "artwork job");
    }
    for (const char* row : c.catalogue) exec_insert(row);
    for (std::size_t index : c.walk_art_parked) {
      const std::string id = std::to_string(files[index].file_id);
      exec_insert(
          "INSERT INTO walk_file_artwork(file_id, source, mime_type, hash, artwork_file_path, created_at) "
          "VALUES (" + id + ", 'embedded', 'image/jpeg', 'hash-" + id + "', '/covers/" + id + ".jpg', '2020-01-01')");
    }

    DbConnectionGuard db = library().connection();
    std::vector<std::string> one_by_one;
    {
      auto transaction = sqlite::Transaction::begin(*db);
      ASSERT_TRUE(transaction);
      MaterializeBatch batch;
      for (const auto& file : files) ASSERT_TRUE(persist_tags_in_transaction(*db, file.file_id, file.tags, batch));
      ASSERT_TRUE(batch.finish(*db));
      one_by_one = dump(*db);
      ASSERT_TRUE(transaction->rollback());
    }
    // Files the batch names itself, then files named before it, as a prepared batch's are; the
    // first of those was named from a path its row no longer has.
    for (const bool named_before : {false, true}) {
      SCOPED_TRACE(named_before ? "named before the batch" : "named by the batch");
      std::vector<FileTags> given = files;
      if (named_before) {
        for (auto& file : given) {
          const auto path = std::find_if(file_ids.begin(), file_ids.end(),
                                         [&file](const auto& entry) { return entry.second == file.file_id; });
          file.names = name_file(file.tags, &file == &given.front() ? "/moved/away/1.flac" : path->first);
        }
      }
      auto transaction = sqlite::Transaction::begin(*db);
      ASSERT_TRUE(transaction);
      MaterializeBatch batch;
      auto persisted = persist_files_in_transaction(*db, given, batch);
      ASSERT_TRUE(persisted) << persisted.error().message;
      ASSERT_TRUE(batch.finish(*db));
      EXPECT_EQ(dump(*db), one_by_one);
      ASSERT_TRUE(named_before ? transaction->commit() : transaction->rollback());
    }
  }
}

// The text of every statement as it starts on any connection the library opens meanwhile.
class StatementsRecorded {
 public:
  StatementsRecorded() {
    recorder() = this;
    ::sqlite3_auto_extension(reinterpret_cast<void (*)()>(&StatementsRecorded::attach));
  }
  ~StatementsRecorded() {
    ::sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&StatementsRecorded::attach));
    recorder() = nullptr;
  }
  StatementsRecorded(const StatementsRecorded&) = delete;
  StatementsRecorded& operator=(const StatementsRecorded&) = delete;

  std::vector<std::string> taken() {
    std::lock_guard lock(mutex_);
    return statements_;
  }

 private:
  static StatementsRecorded*& recorder() {
    static StatementsRecorded* current = nullptr;
    return current;
  }
  static int attach(sqlite3* db, const char**, const sqlite3_api_routines*) {
    ::sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &StatementsRecorded::started, nullptr);
    return SQLITE_OK;
  }
  static int started(unsigned, void*, void* statement, void*) {
    const char* text = ::sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    if (StatementsRecorded* self = recorder(); self != nullptr && text != nullptr) {
      std::lock_guard lock(self->mutex_);
      self->statements_.emplace_back(text);
    }
    return 0;
  }

  std::mutex mutex_;
  std::vector<std::string> statements_;
};

class MaterializeStatements : public Materialize {
 protected:
  // Before the library opens its connections, so that its writer is traced too.
  void SetUp() override {
    recorded_.emplace();
    Materialize::SetUp();
  }
  void TearDown() override {
    Materialize::TearDown();
    recorded_.reset();
  }
  std::optional<StatementsRecorded> recorded_;
};

// A savepoint's journal lives in memory as a chain of small blocks that every statement ending
// inside it walks from the start: a run's track rows, links and jobs written inside the savepoint
// that undoes a compilation decision made each file's statements cost more as the run touched
// more pages, so the larger the catalogue. Only artists, genres and albums may be written there.
TEST_F(MaterializeStatements, RunsWrittenTogetherWriteTracksLinksAndJobsOutsideTheirUndoSavepoint) {
  const std::int64_t folder = add_folder_row("/undo");
  std::vector<FileTags> files;
  // Singles of albums of their own whose album artists the catalogue decides: one run, written
  // inside a savepoint.
  for (const char* name : {"A1", "A2", "A3", "A4"}) {
    const std::string path = std::string("/undo/") + name + "/1.flac";
    files.push_back({add_file_row(folder, path), tagged(std::string("Album ") + name, std::nullopt, {name}), std::nullopt});
  }
  {
    DbConnectionGuard db = library().connection();
    auto transaction = sqlite::Transaction::begin(*db);
    ASSERT_TRUE(transaction);
    MaterializeBatch batch;
    auto persisted = persist_files_in_transaction(*db, files, batch);
    ASSERT_TRUE(persisted) << persisted.error().message;
    ASSERT_TRUE(batch.finish(*db));
    ASSERT_TRUE(transaction->commit());
  }
  int savepoints = 0;
  bool open = false;
  std::vector<std::string> inside;
  for (const auto& text : recorded_->taken()) {
    if (text.find("SAVEPOINT materialize_together") != std::string::npos) {
      open = !text.starts_with("RELEASE");
      savepoints += open ? 1 : 0;
    } else if (open && (text.starts_with("INSERT") || text.starts_with("UPDATE") || text.starts_with("DELETE"))) {
      inside.push_back(text.substr(0, 60));
    }
  }
  EXPECT_EQ(savepoints, 1);
  EXPECT_FALSE(inside.empty());
  for (const auto& text : inside) {
    for (const char* table : {" tracks", " scan_jobs", " track_artists", " track_genres", " stable_ids", " files"}) {
      EXPECT_EQ(text.find(table), std::string::npos) << text;
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_jobs WHERE job_type = 'extract_artwork'"), 4);
}

TEST_F(Materialize, BatchesTakeThreeHundredLowestFileIdsAndHonourTheCutOff) {
  const std::int64_t folder = add_folder_row("/m");
  std::vector<std::int64_t> files;
  for (int i = 0; i < 301; ++i) {
    const std::string path = "/m/A/" + std::to_string(1000 + i) + ".flac";
    files.push_back(add_file_row(folder, path));
    DbConnectionGuard db = library().connection();
    ASSERT_TRUE(stage_decoded_tags_on_connection(*db, files.back(), folder, tagged("A", "A", {"A"})));
  }
  EXPECT_EQ(materialize_staged_batch_outside_write_lock(library(), folder, "0000").value(),
            (MaterializeBatchResult{0, false}));

  const auto batches_before = library().scan_session().finalize_batches.load();
  EXPECT_EQ(materialize_staged_batch_outside_write_lock(library(), folder).value(), (MaterializeBatchResult{300, true}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM staged_tags"), 1);
  EXPECT_EQ(count("SELECT file_id FROM staged_tags"), files.back());
  EXPECT_EQ(materialize_staged_batch_outside_write_lock(library(), folder).value(), (MaterializeBatchResult{1, false}));
  EXPECT_EQ(materialize_staged_batch_outside_write_lock(library(), folder).value(), (MaterializeBatchResult{0, false}));
  EXPECT_EQ(library().scan_session().finalize_batches.load(), batches_before + 2);
  EXPECT_EQ(count("SELECT track_count FROM albums"), 301);
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_jobs WHERE job_type = 'enrich_album'"), 1);
}

// A batch prepared ahead is written after its files may have been staged again: the newer tags
// stay staged for a later batch instead of being deleted with the batch's rows.
TEST_F(Materialize, TagsStagedAgainAfterPreparingStayForTheNextBatch) {
  const std::int64_t folder = add_folder_row("/m");
  std::vector<std::int64_t> files;
  for (int i = 0; i < 2; ++i) {
    files.push_back(add_file_row(folder, "/m/A/" + std::to_string(i) + ".flac"));
    DbConnectionGuard db = library().connection();
    ASSERT_TRUE(stage_decoded_tags_on_connection(*db, files.back(), folder, tagged("A", "A", {"A"})));
  }
  auto prepared = prepare_materialize_batch(library(), folder, std::nullopt);
  ASSERT_TRUE(prepared.ok());
  {
    DbConnectionGuard db = library().connection();
    ASSERT_TRUE(stage_decoded_tags_on_connection(*db, files[0], folder,
                                                 with(tagged("A", "A", {"A"}), [](TrackTags& t) { t.title = "again"; })));
  }
  EXPECT_EQ(write_materialize_batch(library(), folder, std::nullopt, *prepared).value(),
            (MaterializeBatchResult{2, true}));
  EXPECT_EQ(count("SELECT file_id FROM staged_tags"), files[0]);
  EXPECT_EQ(materialize_staged_batch_outside_write_lock(library(), folder).value(), (MaterializeBatchResult{1, false}));
  EXPECT_EQ(rows("SELECT title FROM tracks ORDER BY file_id"), (std::vector<std::string>{"again", "t"}));
}

TEST_F(Materialize, PreparationStopsAtItsBudgetWhenTheConsensusWaits) {
  // A third file was walked and queued but its tags never arrive: the first row waits out the
  // snapshot wait, which spends the batch's preparation budget.
  gate().register_walked_audio_file("/m/A/never.flac");
  auto staged = stage_folder("/m", {{"A/1.flac", tagged("A", std::nullopt, {"S"})},
                                    {"A/2.flac", tagged("A", std::nullopt, {"S"})}});
  const std::int64_t folder = staged.front().folder_id;
  add_job("read_tags", folder, add_file_row(folder, "/m/A/never.flac"), "/m/A/never.flac");
  EXPECT_EQ(materialize_staged_batch_outside_write_lock(library(), folder).value(), (MaterializeBatchResult{1, true}));
  EXPECT_EQ(materialize_staged_batch_outside_write_lock(library(), folder).value(), (MaterializeBatchResult{1, false}));
  EXPECT_EQ(albums_of_folder(folder), std::vector<std::string>{"A|S|2"});
}

TEST_F(Materialize, ConsensusDoesNotWaitForSiblingsReadByAnEarlierRun) {
  // The third file's tags were read before a restart (its job is complete): its snapshot can
  // never come in this run, so nothing waits for it and the whole batch is prepared at once.
  gate().register_walked_audio_file("/m/A/earlier.flac");
  auto staged = stage_folder("/m", {{"A/1.flac", tagged("A", std::nullopt, {"S"})},
                                    {"A/2.flac", tagged("A", std::nullopt, {"S"})}});
  const std::int64_t folder = staged.front().folder_id;
  add_job("read_tags", folder, add_file_row(folder, "/m/A/earlier.flac"), "/m/A/earlier.flac", 0, 3, "complete");
  testing::EventRecorder events;
  EXPECT_EQ(materialize_staged_batch_outside_write_lock(library(), folder).value(), (MaterializeBatchResult{2, false}));
  EXPECT_EQ(events.count("folder tag snapshot wait timed out — using partial folder view"), 0u);
  EXPECT_EQ(albums_of_folder(folder), std::vector<std::string>{"A|S|2"});
}

TEST_F(Materialize, TagsStagedByARunThatDiedDecideTheirFolderTogether) {
  // The process that read and staged `staged` was killed after it made `earlier` tracks: this
  // one never saw those reads, so the staged rows and the tracks already made are all the
  // folder's album has to go on. Its own walk finds every file again and reads `read_again`
  // (files the dead run never made tracks for) itself.
  const struct {
    const char* name;
    std::vector<FileSpec> earlier;
    std::vector<FileSpec> staged;
    std::vector<std::string> albums;
    std::vector<FileSpec> read_again = {};
  } cases[] = {
      {"three performers make a compilation",
       {},
       {{"A/1.flac", tagged("A", std::nullopt, {"P1"})},
        {"A/2.flac", tagged("A", std::nullopt, {"P2"})},
        {"A/3.flac", tagged("A", std::nullopt, {"P3"})}},
       {"A|Various Artists|3"}},
      {"the dominant performer is the album artist",
       {},
       {{"B/1.flac", tagged("B", std::nullopt, {"S"})},
        {"B/2.flac", tagged("B", std::nullopt, {"S"})},
        {"B/3.flac", tagged("B", std::nullopt, {"T"})}},
       {"B|S|3"}},
      {"the last file joins the compilation its folder's tracks are on",
       {{"C/1.flac", tagged("C", std::nullopt, {"P1"})},
        {"C/2.flac", tagged("C", std::nullopt, {"P2"})},
        {"C/3.flac", tagged("C", std::nullopt, {"P3"})}},
       {{"C/4.flac", tagged("C", std::nullopt, {"P4"})}},
       {"C|Various Artists|4"}},
      {"the last file joins the album artist its folder's tracks have",
       {{"D/1.flac", tagged("D", std::nullopt, {"S"})},
        {"D/2.flac", tagged("D", std::nullopt, {"S"})},
        {"D/3.flac", tagged("D", std::nullopt, {"S"})}},
       {{"D/4.flac", tagged("D", std::nullopt, {"T"})}},
       {"D|S|4"}},
      {"a file read again joins the compilation its folder's tracks are on",
       {{"E/1.flac", tagged("E", std::nullopt, {"P1"})},
        {"E/2.flac", tagged("E", std::nullopt, {"P2"})},
        {"E/3.flac", tagged("E", std::nullopt, {"P3"})}},
       {},
       {"E|Various Artists|4"},
       {{"E/4.flac", tagged("E", std::nullopt, {"P4"})}}},
      {"a file read again joins the album artist its folder's tracks have",
       {{"F/1.flac", tagged("F", std::nullopt, {"S"})},
        {"F/2.flac", tagged("F", std::nullopt, {"S"})},
        {"F/3.flac", tagged("F", std::nullopt, {"S"})}},
       {},
       {"F|S|4"},
       {{"F/4.flac", tagged("F", std::nullopt, {"T"})}}},
  };
  int root = 0;
  for (const auto& one : cases) {
    SCOPED_TRACE(one.name);
    const std::string folder_root = "/dead" + std::to_string(++root);
    const std::int64_t folder = add_folder_row(folder_root);
    auto stage_all = [&](const std::vector<FileSpec>& specs) {
      for (const auto& spec : specs) {
        const std::string path = folder_root + "/" + spec.relative_path;
        stage({folder, add_file_row(folder, path), path, spec.tags});
      }
    };
    stage_all(one.earlier);
    ASSERT_TRUE(materialize_staged_batch_outside_write_lock(library(), folder).ok());
    stage_all(one.staged);
    gate().reset_folder_consensus_cache();
    for (const auto& spec : one.earlier) gate().register_walked_audio_file(folder_root + "/" + spec.relative_path);
    stage_all(one.read_again);
    EXPECT_EQ(materialize_staged_batch_outside_write_lock(library(), folder).value(),
              (MaterializeBatchResult{static_cast<std::uint32_t>(one.staged.size() + one.read_again.size()), false}));
    EXPECT_EQ(albums_of_folder(folder), one.albums);
  }
}

TEST_F(Materialize, SiblingsBeingReadAgainAreAwaitedNotTakenFromTheirOldTracks) {
  // All three files were retagged as a compilation and are read again after a restart: the
  // first one's tags are in, the others' arrive shortly. Their old tracks say "S" and must not
  // decide the folder in place of their new tags.
  auto staged = stage_folder("/reread", {{"H/1.flac", tagged("H", std::nullopt, {"S"})},
                                         {"H/2.flac", tagged("H", std::nullopt, {"S"})},
                                         {"H/3.flac", tagged("H", std::nullopt, {"S"})}});
  const std::int64_t folder = staged.front().folder_id;
  ASSERT_TRUE(materialize_staged_batch_outside_write_lock(library(), folder).ok());
  ASSERT_EQ(albums_of_folder(folder), std::vector<std::string>{"H|S|3"});

  gate().reset_folder_consensus_cache();
  for (const auto& file : staged) gate().register_walked_audio_file(file.path);
  for (std::size_t i = 1; i < staged.size(); ++i) add_job("read_tags", folder, staged[i].file_id, staged[i].path);
  stage({folder, staged[0].file_id, staged[0].path, tagged("H", std::nullopt, {"P1"})});
  std::jthread later_reads([&staged, &gate = gate()] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gate.store_folder_tag_snapshot(staged[1].path, tagged("H", std::nullopt, {"P2"}));
    gate.store_folder_tag_snapshot(staged[2].path, tagged("H", std::nullopt, {"P3"}));
  });
  EXPECT_EQ(materialize_staged_batch_outside_write_lock(library(), folder).value(), (MaterializeBatchResult{1, false}));
  EXPECT_EQ(rows("SELECT ar.name FROM tracks t JOIN albums a ON a.id = t.album_id JOIN artists ar ON "
                 "ar.id = a.album_artist_id WHERE t.file_id = " + std::to_string(staged[0].file_id)),
            std::vector<std::string>{"Various Artists"});
}

// Each file of a batch keeps its own tags and staged text past a row that does not decode.
TEST_F(Materialize, FilesAfterAnUndecodableRowKeepTheirOwnTags) {
  const std::int64_t folder = add_folder_row("/m");
  std::vector<std::int64_t> files;
  for (int i = 0; i < 4; ++i) {
    files.push_back(add_file_row(folder, "/m/A" + std::to_string(i) + "/" + std::to_string(i) + ".flac"));
    DbConnectionGuard db = library().connection();
    ASSERT_TRUE(stage_decoded_tags_on_connection(
        *db, files.back(), folder,
        with(tagged("Album " + std::to_string(i), "A", {"A"}), [i](TrackTags& t) { t.title = "t" + std::to_string(i); })));
  }
  exec_insert("UPDATE staged_tags SET tags_json = '{not json' WHERE file_id = " + std::to_string(files[1]));

  auto batch = prepare_materialize_batch(library(), folder, std::nullopt);
  ASSERT_TRUE(batch.ok()) << batch.error().message;
  ASSERT_EQ(batch->quarantined.size(), 1u);
  EXPECT_EQ(batch->quarantined[0].file_id, files[1]);
  EXPECT_EQ(batch->last_file_id, files[3]);
  EXPECT_EQ(write_materialize_batch(library(), folder, std::nullopt, *batch).value(), (MaterializeBatchResult{3, false}));
  EXPECT_EQ(rows("SELECT t.file_id || ' ' || t.title || ' ' || a.title FROM tracks t JOIN albums a ON a.id = t.album_id "
                 "ORDER BY t.file_id"),
            (std::vector<std::string>{std::to_string(files[0]) + " t0 Album 0", std::to_string(files[2]) + " t2 Album 2",
                                      std::to_string(files[3]) + " t3 Album 3"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM staged_tags"), 0);
}

TEST_F(Materialize, UndecodableRowIsQuarantinedAndTheFolderGoesOn) {
  const std::int64_t folder = add_folder_row("/m");
  std::vector<std::int64_t> files;
  for (int i = 0; i < 3; ++i) {
    files.push_back(add_file_row(folder, "/m/A/" + std::to_string(i) + ".flac"));
    DbConnectionGuard db = library().connection();
    ASSERT_TRUE(stage_decoded_tags_on_connection(*db, files.back(), folder, tagged("A", "A", {"A"})));
  }
  exec_insert("UPDATE staged_tags SET tags_json = '{not json' WHERE file_id = " + std::to_string(files[1]));

  auto summary = sweep(folder);
  ASSERT_TRUE(summary) << summary.error().message;
  EXPECT_EQ(summary->staged_rows, 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM staged_tags"), 0);
  EXPECT_EQ(skip_reason("/m/A/1.flac"), "tag_parse/tag_error");
  EXPECT_EQ(scalar("SELECT reason_detail FROM scan_skips").rfind(
                "staged tags decode file_id=" + std::to_string(files[1]) + ": ", 0),
            0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_jobs WHERE job_type = 'read_tags' AND status = 'pending' AND file_id = " +
                  std::to_string(files[1])),
            1);
  // The requeued read holds the folder back from the ready sweep until it has run.
  {
    DbConnectionGuard db = library().connection();
    ASSERT_TRUE(stage_decoded_tags_on_connection(*db, files[1], folder, tagged("A", "A", {"A"})));
  }
  EXPECT_EQ(sweep(folder).value(), MaterializationSweepSummary{});
  exec_insert("UPDATE scan_jobs SET status = 'complete' WHERE job_type = 'read_tags'");
  EXPECT_EQ(sweep(folder)->staged_rows, 1u);
  EXPECT_EQ(count("SELECT track_count FROM albums"), 3);
}

TEST_F(Materialize, FailedBatchWritesNothingAndCommittedBatchesStay) {
  const std::int64_t folder = add_folder_row("/m");
  std::vector<std::int64_t> files;
  // An empty catalogue: the sweep writes a first fill's batches.
  const int batch = static_cast<int>(kFirstFillBatchRows);
  for (int i = 0; i < batch + 2; ++i) {
    files.push_back(add_file_row(folder, "/m/A/" + std::to_string(i) + ".flac"));
    DbConnectionGuard db = library().connection();
    ASSERT_TRUE(stage_decoded_tags_on_connection(*db, files.back(), folder, tagged("A", "A", {"A"})));
  }
  // The last row of the second batch fails to persist.
  exec_insert("CREATE TRIGGER fail_last BEFORE INSERT ON tracks WHEN NEW.file_id = " + std::to_string(files.back()) +
              " BEGIN SELECT RAISE(ABORT, 'disk gone'); END");

  testing::EventRecorder events;
  auto swept = sweep_materialize_folder_chunked(library(), folder);
  ASSERT_FALSE(swept);
  EXPECT_NE(swept.error().message.find("disk gone"), std::string::npos);
  EXPECT_FALSE(library().scan_session().finalize_sweep_active.load());
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks"), batch);
  EXPECT_EQ(count("SELECT COUNT(*) FROM staged_tags"), 2);
  EXPECT_EQ(count("SELECT track_count FROM albums"), batch);

  exec_insert("DROP TRIGGER fail_last");
  EXPECT_EQ(sweep_materialize_folder_chunked(library(), folder).value(), 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks"), batch + 2);
}

// A first fill of singles folds each compilation into its first album and files those albums
// under Various Artists in its last batch's transaction; each batch before it stores the
// compilations it completed. A failure in the last batch takes it back whole: nothing of its
// compilation is left under its first artist, where no merge would find it again, and the sweep
// run again (no longer a first fill) files the compilation an earlier batch completed.
TEST_F(Materialize, FoldedCompilationsAreFiledWithTheLastBatchOrKeptForTheNextSweep) {
  const std::int64_t folder = add_folder_row("/m");
  const auto stage_single = [&](const std::string& path, const std::string& album, const std::string& artist) {
    const std::int64_t file = add_file_row(folder, path);
    DbConnectionGuard db = library().connection();
    ASSERT_TRUE(stage_decoded_tags_on_connection(*db, file, folder, tagged(album, std::nullopt, {artist})));
  };
  int singles = 0;
  const auto single = [&] {
    const std::string title = "Single " + std::to_string(singles++);
    stage_single("/m/F/" + title + "/1.flac", title, "F");
  };
  // Each track beside a single, as a walk of artist folders meets them.
  const auto compilation = [&](const std::string& album) {
    for (int i = 1; i <= 4; ++i) {
      stage_single("/m/P" + std::to_string(i) + "/" + album + "/1.flac", album, "P" + std::to_string(i));
      single();
    }
  };
  // One compilation in the first batch, the other in the second.
  compilation("Hits One");
  while (singles < static_cast<int>(kFirstFillBatchRows) - 4 + 2) single();
  compilation("Hits Two");
  const auto hits = [&] {
    return rows("SELECT a.title || '|' || ar.name || '|' || a.track_count FROM albums a JOIN artists ar ON ar.id = "
                "a.album_artist_id WHERE a.title LIKE 'Hits%' ORDER BY 1");
  };
  const auto hits_credits = [&] {
    return rows("SELECT a.title || '|' || ar.name FROM album_artists aa JOIN albums a ON a.id = aa.album_id "
                "JOIN artists ar ON ar.id = aa.artist_id WHERE a.title LIKE 'Hits%' ORDER BY 1");
  };
  exec_insert("CREATE TRIGGER fail_filing BEFORE UPDATE OF album_artist_id ON albums WHEN NEW.title = 'Hits Two' "
              "BEGIN SELECT RAISE(ABORT, 'disk gone'); END");

  auto swept = sweep_materialize_folder_chunked(library(), folder);
  ASSERT_FALSE(swept);
  EXPECT_NE(swept.error().message.find("disk gone"), std::string::npos);
  EXPECT_EQ(hits(), std::vector<std::string>{"Hits One|P1|4"});
  EXPECT_EQ(hits_credits(), std::vector<std::string>{"Hits One|P1"});
  EXPECT_EQ(rows("SELECT value FROM library_meta WHERE key LIKE 'first_fill_families_to_file:%'"),
            rows("SELECT id FROM albums WHERE title = 'Hits One'"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks"), kFirstFillBatchRows);
  EXPECT_EQ(count("SELECT COUNT(*) FROM staged_tags"), 10);

  exec_insert("DROP TRIGGER fail_filing");
  EXPECT_EQ(sweep_materialize_folder_chunked(library(), folder).value(), 10u);
  ASSERT_TRUE(library().merge_split_compilations());
  EXPECT_EQ(hits(), (std::vector<std::string>{"Hits One|Various Artists|4", "Hits Two|Various Artists|4"}));
  EXPECT_EQ(hits_credits(), (std::vector<std::string>{"Hits One|Various Artists", "Hits Two|Various Artists"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM library_meta WHERE key LIKE 'first_fill_families_to_file:%'"), 0);
}

// The program writes to the catalogue on connections of its own too (stable ids, the catalogue
// version): a batch that meets such a write waits for it to end instead of failing, which would
// leave a start-up recovery's folder unrecovered until the next start.
TEST_F(Materialize, ABatchWaitsForAWriteOnAnotherConnection) {
  using namespace std::chrono_literals;
  const std::int64_t folder = add_folder_row("/m");
  const std::int64_t file = add_file_row(folder, "/m/A/1.flac");
  {
    DbConnectionGuard db = library().connection();
    ASSERT_TRUE(stage_decoded_tags_on_connection(*db, file, folder, tagged("A", "A", {"A"})));
  }
  auto other = sqlite::Database::open(library().config().db_path.string(), sqlite::open_flags::kReadWrite);
  ASSERT_TRUE(other) << other.error().message;
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
  ASSERT_TRUE(other->exec("UPDATE folders SET label = 'held' WHERE id = " + std::to_string(folder)));
  // Held past the batch's write: the batch meets the lock whenever it gets there.
  std::thread holder([&] {
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(other->exec("COMMIT"));
  });
  auto written = materialize_staged_batch_outside_write_lock(library(), folder);
  holder.join();
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(*written, (MaterializeBatchResult{1, false}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE label = 'held'"), 1);
}

TEST_F(Materialize, ReadOnlyEngineWritesNothingAndSaysRowsRemain) {
  const std::int64_t folder = add_folder_row("/m");
  const std::int64_t file = add_file_row(folder, "/m/A/1.flac");
  {
    DbConnectionGuard db = library().connection();
    ASSERT_TRUE(stage_decoded_tags_on_connection(*db, file, folder, tagged("A", "A", {"A"})));
  }
  auto read_only = LocalLibrary::open_degraded_read_only(testing::config_in(dir_.path()));
  ASSERT_TRUE(read_only) << read_only.error().message;
  EXPECT_EQ(materialize_staged_batch_outside_write_lock(*read_only, folder).value(), (MaterializeBatchResult{0, true}));
  auto swept = sweep_orphan_staged_tags_at_startup(*read_only);
  ASSERT_FALSE(swept);
  EXPECT_EQ(swept.error().message, "SQLite write mutex busy");
  EXPECT_EQ(count("SELECT COUNT(*) FROM staged_tags"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks"), 0);
}

class MaterializeSweeps : public Materialize {
 protected:
  std::int64_t staged_folder(const std::string& root, int files, const std::string& album = "A") {
    const std::int64_t folder = add_folder_row(root);
    DbConnectionGuard db = library().connection();
    for (int i = 0; i < files; ++i) {
      auto added = db->execute(
          "INSERT INTO files(folder_id, absolute_path, path_key, relative_path, file_name, extension, "
          "size_bytes, modified_at, status) VALUES (?1, ?2, ?2, 'r', 'f', 'flac', 1, 'x', 'present')",
          folder, root + "/" + album + "/" + std::to_string(i) + ".flac");
      EXPECT_TRUE(added);
      EXPECT_TRUE(stage_decoded_tags_on_connection(*db, db->last_insert_rowid(), folder, tagged(album, "A", {"A"})));
    }
    return folder;
  }
};

TEST_F(MaterializeSweeps, ReadyFolderSweepWaitsForTagReadsAndRunningScans) {
  const std::int64_t reading = staged_folder("/r", 2);
  const std::int64_t scanning = staged_folder("/s", 1);
  const std::int64_t job = add_job("read_tags", reading, std::nullopt, "/r/x.flac");
  scan_skips::set_active_scan_run(library().scan_session(), scanning, 77);
  testing::EventRecorder events;

  EXPECT_EQ(sweep_materialize_ready_folders(library(), std::vector<std::int64_t>{}, "t").value(),
            MaterializationSweepSummary{});
  EXPECT_EQ(sweep_materialize_ready_folders(library(), std::nullopt, "t").value(), MaterializationSweepSummary{});
  EXPECT_TRUE(events.with_message_prefix("[local-core] materialization sweep blocked").empty());
  EXPECT_EQ(sweep_materialize_folder_chunked(library(), scanning).value(), 0u);
  const auto blocked = events.with_message_prefix("[local-core] materialization sweep blocked");
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(blocked[0].message, "[local-core] materialization sweep blocked folder_id=" + std::to_string(scanning) +
                                    " scan_run=77");

  exec_insert("UPDATE scan_jobs SET status = 'complete' WHERE id = " + std::to_string(job));
  scan_skips::clear_active_scan_run(library().scan_session(), scanning);
  EXPECT_EQ(sweep_materialize_ready_folders(library(), std::nullopt, "t").value(),
            (MaterializationSweepSummary{2, 3, 2}));
  EXPECT_EQ(events.count("materialization sweep: folder complete"), 2u);
}

TEST_F(MaterializeSweeps, ChunkedSweepReportsItsBatches) {
  // A catalogue that has a track already: the sweep writes batches of the usual size.
  ASSERT_EQ(sweep_materialize_folder_chunked(library(), staged_folder("/before", 1, "B")).value(), 1u);
  const std::int64_t folder = staged_folder("/c", 650);
  testing::EventRecorder events;
  EXPECT_EQ(sweep_materialize_folder_chunked(library(), folder).value(), 650u);
  const auto summary = events.with_message_prefix("[scan] finalize_batch summary");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0].field("batches"), "3");
  EXPECT_EQ(summary[0].field("total"), "650");
  EXPECT_EQ(events.with_message_prefix("[scan] finalize_batch n=").size(), 3u);
  EXPECT_FALSE(library().scan_session().finalize_sweep_active.load());
}

// The early batches of a scan into an empty catalogue begin its first fill, and the sweep after
// the reads goes on with the first fill's large batches; rows of another folder written meanwhile
// end that fill, and the sweep writes the usual batches.
TEST_F(MaterializeSweeps, EarlyBatchesLeaveTheSweepAFirstFillWhileTheCatalogueHoldsOnlyTheirRows) {
  const int staged = static_cast<int>(kFirstFillBatchRows) + 400;
  struct Case {
    const char* name;
    bool other_rows;
    std::string batches;
  };
  for (const Case& c : {Case{"own rows only", false, "2"}, Case{"another folder's rows", true, "6"}}) {
    SCOPED_TRACE(c.name);
    exec_insert("DELETE FROM tracks; DELETE FROM albums; DELETE FROM staged_tags; DELETE FROM files");
    const std::int64_t folder = staged_folder(std::string("/early-") + (c.other_rows ? "b" : "a"), staged);
    EXPECT_EQ(materialize_while_scanning(library(), {folder}, kIncrementalMaterializeBudget).value(),
              static_cast<std::uint32_t>(kMaterializeBatchRows));
    if (c.other_rows) {
      const std::int64_t other = staged_folder("/other", 1, "B");
      EXPECT_EQ(materialize_staged_incremental_for_folders(library(), {other}, kIncrementalMaterializeBudget).value(), 1u);
      EXPECT_EQ(materialize_while_scanning(library(), {folder}, 1).value(), 300u);
    }
    testing::EventRecorder events;
    const std::int64_t left = count("SELECT COUNT(*) FROM staged_tags WHERE folder_id = " + std::to_string(folder));
    EXPECT_EQ(sweep_materialize_folder_chunked(library(), folder).value(), static_cast<std::uint32_t>(left));
    const auto summary = events.with_message_prefix("[scan] finalize_batch summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0].field("batches"), c.batches);
    EXPECT_EQ(count("SELECT COUNT(*) FROM tracks WHERE album_id IN (SELECT id FROM albums WHERE title = 'A')"), staged);
  }
}

TEST_F(MaterializeSweeps, OrphanSweepsRecoverRowsBeforeTheirCutOff) {
  const std::int64_t first = staged_folder("/o1", 2);
  const std::int64_t second = staged_folder("/o2", 1, "B");
  testing::EventRecorder events;

  EXPECT_EQ(sweep_stale_orphan_staged_tags_after_scan(library(), {{first, "0000"}, {second, "0000"}}).value(),
            MaterializationSweepSummary{});
  EXPECT_TRUE(events.with_message_prefix("[local-core] orphan materialization").empty());

  EXPECT_EQ(sweep_stale_orphan_staged_tags_after_scan(library(), {{second, "9999"}}).value(),
            (MaterializationSweepSummary{1, 1, 1}));
  EXPECT_EQ(sweep_orphan_staged_tags_at_startup(library()).value(), (MaterializationSweepSummary{1, 2, 1}));
  const auto recovered = events.with_message_prefix("[local-core] orphan materialization");
  ASSERT_EQ(recovered.size(), 2u);
  EXPECT_EQ(recovered[0].message, "[local-core] orphan materialization (post-scan-stale): recovered 1 staged rows "
                                  "into 1 albums for folder_id=" + std::to_string(second));
  EXPECT_EQ(recovered[1].field("context"), "startup");
  EXPECT_EQ(count("SELECT COUNT(*) FROM staged_tags"), 0);
}

// Asks for a stop when the first batch is committed.
struct StopAtFirstBatch final : tracing::Subscriber {
  std::stop_source stop;
  void on_event(const tracing::Event& event) override {
    if (event.message.starts_with("[scan] finalize_batch n=")) stop.request_stop();
  }
};

TEST_F(MaterializeSweeps, AStoppedOrphanSweepKeepsItsCommittedBatchAndTheNextOneRecoversTheRest) {
  // A catalogue that has a track already: the sweeps write batches of the usual size.
  ASSERT_EQ(sweep_materialize_folder_chunked(library(), staged_folder("/before", 1, "C")).value(), 1u);
  staged_folder("/s1", 700);
  staged_folder("/s2", 5, "B");
  auto stopping = std::make_shared<StopAtFirstBatch>();
  {
    tracing::ScopedSubscriber scope(stopping);
    EXPECT_EQ(sweep_orphan_staged_tags_at_startup(library(), stopping->stop.get_token()).value(),
              (MaterializationSweepSummary{1, 300, 1}))
        << "one batch of the first folder, and not the second folder";
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks"), 301);
  EXPECT_EQ(count("SELECT COUNT(*) FROM staged_tags"), 405);
  EXPECT_EQ(count("SELECT track_count FROM albums WHERE title = 'A'"), 300);

  EXPECT_EQ(sweep_orphan_staged_tags_at_startup(library()).value(), (MaterializationSweepSummary{2, 405, 1}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks"), 706);
  EXPECT_EQ(count("SELECT COUNT(*) FROM staged_tags"), 0);
}

TEST_F(MaterializeSweeps, IncrementalMaterialisationRunsWholeBatchesUpToTheBudget) {
  const std::int64_t first = staged_folder("/i1", 200);
  const std::int64_t second = staged_folder("/i2", 200, "B");
  const std::int64_t third = staged_folder("/i3", 5, "C");
  EXPECT_EQ(materialize_staged_incremental_for_folders(library(), {}, 300).value(), 0u);
  EXPECT_EQ(materialize_staged_incremental_for_folders(library(), {first}, 0).value(), 0u);
  EXPECT_EQ(materialize_staged_incremental_for_folders(library(), {first, second, third}, kIncrementalMaterializeBudget)
                .value(),
            400u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM staged_tags WHERE folder_id = " + std::to_string(third)), 5);
}

TEST_F(MaterializeSweeps, KilledSweepLosesNoCommittedBatch) {
  // A first fill, killed after its first batch with two more to go.
  const std::int64_t batch = kFirstFillBatchRows;
  const std::int64_t staged = 2 * batch + 1000;
  const std::int64_t folder = staged_folder("/k", static_cast<int>(staged));
  const std::filesystem::path db_path = dir_.path() / "local-core" / "corvane-local.sqlite";
  library_.reset();

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto reopened = LocalLibrary::open(testing::config_in(dir_.path()));
    if (!reopened) ::_exit(2);
    ::_exit(sweep_materialize_folder_chunked(*reopened, folder) ? 0 : 1);
  }
  auto watcher = sqlite::Database::open(db_path.string(), sqlite::open_flags::kReadOnly);
  ASSERT_TRUE(watcher);
  (void)watcher->set_busy_timeout(std::chrono::milliseconds(1000));
  for (int polls = 0; polls < 20000; ++polls) {
    auto written = watcher->query_one<std::int64_t>("SELECT COUNT(*) FROM tracks");
    if (written && *written >= batch) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the sweep ended before it could be killed";
  watcher->close();

  auto reopened = LocalLibrary::open(testing::config_in(dir_.path()));
  ASSERT_TRUE(reopened) << reopened.error().message;
  library_.emplace(std::move(*reopened));
  const std::int64_t tracks = count("SELECT COUNT(*) FROM tracks");
  EXPECT_GE(tracks, batch);
  EXPECT_EQ(tracks % batch, 0) << "a batch was torn";
  EXPECT_EQ(count("SELECT COUNT(*) FROM staged_tags") + tracks, staged);
  EXPECT_EQ(count("SELECT COUNT(*) FROM files f WHERE NOT EXISTS (SELECT 1 FROM tracks t WHERE t.file_id = f.id) "
                  "AND NOT EXISTS (SELECT 1 FROM staged_tags s WHERE s.file_id = f.id)"),
            0);
  EXPECT_EQ(count("SELECT track_count FROM albums"), tracks);

  ASSERT_TRUE(sweep_orphan_staged_tags_at_startup(library()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks"), staged);
  EXPECT_EQ(count("SELECT COUNT(*) FROM albums"), 1);
}

// The fold decides as the merge would: a title's later album folds once two album artists have
// its albums and three performers sing on them, counting the file's own performers.
TEST(CompilationFoldTerms, AFileFoldsIntoTheOldestAlbumOnceTheMergesTermsAreMet) {
  struct Album {
    std::int64_t artist;
    std::vector<std::int64_t> performers;
  };
  struct Case {
    const char* name;
    std::vector<Album> albums;
    std::vector<std::int64_t> file_performers;
    std::optional<std::int64_t> survivor;
  };
  const std::vector<Case> cases = {
      {"one album", {{1, {1}}}, {2, 3}, std::nullopt},
      {"one album artist", {{1, {1}}, {1, {2}}}, {3}, std::nullopt},
      {"two performers with the file's", {{1, {1}}, {2, {1}}}, {2}, std::nullopt},
      {"the file brings the third", {{1, {1}}, {2, {2}}}, {3}, 10},
      {"the file sings again", {{1, {1}}, {2, {2}}}, {1, 2}, std::nullopt},
      {"three before the file", {{1, {1}}, {2, {2}}, {3, {3}}}, {}, 10},
      {"many before the file", {{1, {1, 2}}, {2, {3, 4}}, {2, {5}}}, {1}, 10},
  };
  for (const auto& c : cases) {
    CompilationFold fold;
    std::int64_t id = 10;
    for (const auto& album : c.albums) {
      fold.note_album(id++, "hits", album.artist);
      fold.note_performers("hits", album.performers);
    }
    EXPECT_EQ(fold.survivor_for("hits", c.file_performers), c.survivor) << c.name;
    EXPECT_EQ(fold.survivor_for("other", c.file_performers), std::nullopt) << c.name;
    EXPECT_EQ(fold.albums(), static_cast<std::int64_t>(c.albums.size())) << c.name;
  }
}

// A family the staged files show the merge would fold whole keeps one album: its second file
// folds already, the family then reads as a compilation, and its album is due to be filed once
// every staged file of the family is written and the files folded into it meet the merge's
// terms (at the fill's end, whether or not every file was written).
TEST(CompilationFoldTerms, AFamilyKnownToSplitFoldsFromItsSecondFileAndIsDueWhenItsFilesAreWritten) {
  using ToFile = CompilationFold::ToFile;
  CompilationFold fold;
  fold.splits = {{"hits", 4}};
  for (const char* family : {"hits", "duo"}) {
    fold.note_album(fold.next_album_id++, family, 1);
    fold.note_performers(family, {1});
  }
  EXPECT_EQ(fold.survivor_for("duo", {2}), std::nullopt);
  EXPECT_EQ(fold.survivor_for("hits", {1}), 1);
  EXPECT_FALSE(fold.files_as_compilation("hits"));
  // The second file, of another artist, folds in.
  fold.note_folded("hits", 2);
  fold.note_performers("hits", {2});
  EXPECT_TRUE(fold.files_as_compilation("hits"));
  EXPECT_FALSE(fold.files_as_compilation("duo"));
  EXPECT_TRUE(fold.families_to_file(true).empty()) << "two performers do not make a compilation";
  fold.note_folded("hits", 3);
  fold.note_performers("hits", {3});
  EXPECT_TRUE(fold.families_to_file(false).empty()) << "a staged file of the family is still to come";
  EXPECT_EQ(fold.families_to_file(true), (std::vector<ToFile>{{1, "hits"}}));
  fold.note_folded("hits", 1);
  EXPECT_EQ(fold.families_to_file(false), (std::vector<ToFile>{{1, "hits"}}));
  EXPECT_EQ(fold.albums(), 2);

  // A batch rolled back takes its folds and its filing with it.
  fold.splits.emplace("late", 2);
  fold.begin_batch();
  fold.note_album(fold.next_album_id++, "late", 1);
  fold.note_folded("late", 2);
  fold.note_performers("late", {1, 2, 3});
  EXPECT_EQ(fold.families_to_file(false), (std::vector<ToFile>{{1, "hits"}, {3, "late"}}));
  fold.note_filed("hits");
  fold.note_filed("late");
  EXPECT_TRUE(fold.families_to_file(true).empty());
  fold.roll_back_batch();
  EXPECT_EQ(fold.families_to_file(true), (std::vector<ToFile>{{1, "hits"}}));
}

// What a batch notes is kept only when it commits.
TEST(CompilationFoldTerms, ABatchRolledBackLeavesTheFoldAsItWasAndAKeptOneStays) {
  CompilationFold fold;
  fold.note_album(1, "hits", 1);
  fold.note_performers("hits", {1});
  fold.next_album_id = 2;
  const auto families = fold.families;

  fold.begin_batch();
  fold.note_album(fold.next_album_id++, "hits", 2);
  fold.note_performers("hits", {2, 3});
  fold.note_album(fold.next_album_id++, "new", 3);
  fold.note_performers("new", {3});
  fold.roll_back_batch();
  EXPECT_EQ(fold.families, families);
  EXPECT_EQ(fold.next_album_id, 2);
  EXPECT_EQ(fold.survivor_for("hits", {2, 3}), std::nullopt);

  fold.begin_batch();
  fold.note_album(fold.next_album_id++, "hits", 2);
  fold.note_performers("hits", {2});
  fold.keep_batch();
  fold.roll_back_batch();
  EXPECT_EQ(fold.next_album_id, 3);
  EXPECT_EQ(fold.albums(), 2);
  EXPECT_EQ(fold.survivor_for("hits", {3}), 1);
}

}  // namespace
}  // namespace corvane::local::scanner::tags
