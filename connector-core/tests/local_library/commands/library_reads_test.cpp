// The library read commands over a catalogue filled by the engine's own scan of a small tagged
// tree made at test time: the album wall at every offset, one album, track pages, search,
// artists, labels, composers, statistics, cover statistics, source summary and folder counts.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../corvane-local/tests/support/tag_fixtures.hpp"
#include "../local_core_test_support.hpp"
#include "common/fs.hpp"
#include "common/runtime.hpp"
#include "corvane-local/jobs/parallel_drain.hpp"
#include "diagnostics/boot_phase_timing.hpp"
#include "corvane-local/scanner/session.hpp"
#include "corvane-local/scanner/tags/sweeps.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "local_library/commands/album_wall.hpp"
#include "local_library/commands/album_wall_order.hpp"
#include "local_library/commands/catalog_reads.hpp"
#include "local_library/commands/catalog_stats.hpp"
#include "local_library/commands/library_reads.hpp"
#include "local_library/commands/stable_id.hpp"
#include "local_library/engine_handle/boot_library_machinery.hpp"
#include "local_library/reads/boot_catalog_snapshot.hpp"
#include "local_library/reads/interactive.hpp"
#include "local_library/library_runtime.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "local_library/sources/sources.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "support/discovery_log_capture.hpp"

namespace corvane::local_library::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using local::testing::Bytes;
using nlohmann::json;

Bytes flac(const std::vector<std::string>& comments, std::uint64_t samples) {
  return local::testing::flac_file(comments, samples);
}

std::vector<std::string> tags(const std::string& title, const std::string& artist, const std::string& album, int track,
                              int disc = 1, const std::string& composer = "") {
  std::vector<std::string> out = {"TITLE=" + title,   "ARTIST=" + artist,
                                  "ALBUMARTIST=" + artist, "ALBUM=" + album,
                                  "TRACKNUMBER=" + std::to_string(track), "DISCNUMBER=" + std::to_string(disc),
                                  "DATE=2001"};
  if (!composer.empty()) out.push_back("COMPOSER=" + composer);
  return out;
}

contracts::LocalLibrarySearchParams search_for(std::string query) {
  contracts::LocalLibrarySearchParams params;
  params.query = std::move(query);
  return params;
}

Result<json> await_async(const std::function<void(std::function<void(Result<json>)>)>& start) {
  auto promise = std::make_shared<std::promise<Result<json>>>();
  auto future = promise->get_future();
  start([promise](Result<json> outcome) { promise->set_value(std::move(outcome)); });
  return future.get();
}

class LibraryReadsTest : public local_core_test::LocalCoreTest {
 protected:
  // The engine handle's program notes its start-up milestones here.
  LibraryReadsTest() {
    core_ = std::make_shared<local_core_adapter::LocalCoreHandle>(LibraryAreas::Parts{.boot_timings = milestones_});
    library_ = std::make_shared<LibraryRuntime>(core_);
  }
  void SetUp() override {
    LocalCoreTest::SetUp();
    runtime_ = std::make_unique<runtime::Runtime>(runtime::Options{.worker_threads = 2, .blocking_threads = 4});
    ASSERT_TRUE(ensure_library_read_initialized(core()).ok());
    music_ = root_ / "Music";
    fs::create_directories(music_);
  }
  void TearDown() override {
    runtime_->shutdown();
    runtime_.reset();
    LocalCoreTest::TearDown();
  }

  void put(const std::string& relative, const Bytes& bytes) {
    const fs::path path = music_ / relative;
    fs::create_directories(path.parent_path());
    local::testing::write_file(path, bytes);
  }

  // Three albums by two artists (one album's file names in another order than its tracks), one with a composer credit, scanned the
  // way the orchestrator scans a folder.
  void scan_tree() {
    put("Artist A/Alpha/01 One.flac", flac(tags("One", "Artist A", "Alpha", 1, 1, "Writer W"), 44100));
    put("Artist A/Alpha/02 Two.flac", flac(tags("Two", "Artist A", "Alpha", 2, 1, "Writer W"), 88200));
    put("Artist A/Beta/0 Late.flac", flac(tags("Late", "Artist A", "Beta", 3), 44100));
    put("Artist A/Beta/2 Early.flac", flac(tags("Early", "Artist A", "Beta", 1), 44100));
    put("Artist A/Beta/1 Middle.flac", flac(tags("Middle", "Artist A", "Beta", 2), 44100));
    put("Zed/Gamma/01 Song.flac", flac(tags("Song", "Zed", "Gamma", 1), 44100));
    scan_folder(music_);
  }

  void scan_folder(const fs::path& folder) {
    auto engine = local_core_adapter::local_core(core());
    ASSERT_TRUE(engine.ok()) << engine.error().message;
    local::scanner::clear_scan_cancel((*engine)->scan_session());
    auto added = (*engine)->add_folder(folder);
    ASSERT_TRUE(added.ok()) << added.error().message;
    auto run = (*engine)->start_scan_for_orchestrator(added->id, true);
    ASSERT_TRUE(run.ok()) << run.error().message;
    local::jobs::parallel_drain::ParallelScanDrainOptions options;
    auto drained = local::jobs::parallel_drain::drain_read_tags_blocking(
        **engine, local::jobs::parallel_drain::parallel_drain_folder_ids({added->id}), options, 120s, 30s);
    ASSERT_TRUE(drained.ok()) << drained.error().message;
    auto materialized = local::scanner::tags::sweep_materialize_folder_chunked(**engine, added->id);
    ASSERT_TRUE(materialized.ok()) << materialized.error().message;
  }

  void register_source(const std::string& id, const fs::path& path) {
    sources::LibrarySource source;
    source.id = id;
    source.path = path.string();
    source.label = id;
    ASSERT_TRUE(sources::write_sources_json_inner({source}, sources::SourcesWriteIntent::Normal).ok());
  }

  void exec(const std::string& sql) {
    auto engine = local_core_adapter::local_core(core());
    ASSERT_TRUE(engine.ok());
    auto ran = (*engine)->with_write_connection([&](sqlite::Database& db) { return db.exec(sql); });
    ASSERT_TRUE(ran.ok()) << ran.error().message;
  }

  Result<json> albums(std::optional<contracts::LocalLibraryListParams> params) {
    return await_async([&](auto done) { local_library_get_albums(library_, *runtime_, params, std::move(done)); });
  }

  static contracts::LocalLibraryListParams page(std::uint32_t limit, std::uint32_t offset) {
    contracts::LocalLibraryListParams params;
    params.limit = limit;
    params.offset = offset;
    return params;
  }

  std::unique_ptr<runtime::Runtime> runtime_;
  // Where a served album wall is noted.
  const std::shared_ptr<boot_phase_timing::BootPhaseTimings> milestones_ =
      std::make_shared<boot_phase_timing::BootPhaseTimings>([] { return std::uint64_t{0}; });
  std::shared_ptr<LibraryRuntime> library_;
  fs::path music_;
};

TEST_F(LibraryReadsTest, album_wall_pages_give_every_canonical_album_once_with_versions_and_source) {
  scan_tree();
  register_source("src-music", music_);
  EXPECT_FALSE(milestones_->albums_visible());
  auto whole = albums(std::nullopt);
  ASSERT_TRUE(whole.ok()) << whole.error().message;
  ASSERT_EQ((*whole)["total"], 3);
  EXPECT_EQ((*whole)["total_count"], 3);
  EXPECT_EQ((*whole)["albums"], (*whole)["items"]);
  EXPECT_TRUE((*whole)["version"].is_number_integer());
  const std::set<std::string> album_keys = {"album_key", "artist_name", "artwork_source", "bit_depth", "cover_art_thumb_hash",
                                            "cover_art_url", "created_at", "embedded_cover_hash", "enrichment_attempted_at",
                                            "external_cover_hash", "folder_cover_hash", "format", "genre", "id",
                                            "library_folder_path", "machine_id", "needs_attention", "sample_file_path",
                                            "sample_rate", "source_id", "title", "total_duration", "track_count",
                                            "updated_at", "version_count", "versions", "winning_source", "year"};
  std::vector<std::string> titles;
  for (const auto& album : (*whole)["albums"]) {
    std::set<std::string> keys;
    for (const auto& [key, value] : album.items()) keys.insert(key);
    EXPECT_EQ(keys, album_keys);
    EXPECT_EQ(album["source_id"], "src-music");
    EXPECT_EQ(album["id"], album["album_key"]);
    EXPECT_TRUE(album["id"].get<std::string>().starts_with("local:album:"));
    EXPECT_EQ(album["version_count"], album["versions"].size());
    EXPECT_EQ(album["format"], "FLAC");
    titles.push_back(album["title"]);
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"Alpha", "Beta", "Gamma"}));
  // One album per page at every offset, then an empty page past the end.
  std::vector<std::string> paged;
  for (std::uint32_t offset = 0; offset < 4; ++offset) {
    auto one = albums(page(1, offset));
    ASSERT_TRUE(one.ok()) << one.error().message;
    EXPECT_EQ((*one)["total"], 3);
    for (const auto& album : (*one)["albums"]) paged.push_back(album["title"]);
    EXPECT_EQ((*one)["albums"].size(), offset < 3 ? 1u : 0u);
  }
  EXPECT_EQ(paged, titles);
  auto zero = albums(page(0, 0));
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ((*zero)["albums"].size(), 1u);
  EXPECT_TRUE(milestones_->albums_visible()) << "a served page did not mark the wall visible on its program's milestones";
}

TEST_F(LibraryReadsTest, albums_sharing_an_identity_show_once_with_both_versions) {
  scan_tree();
  exec("UPDATE albums SET identity_key = 'same' WHERE title IN ('Alpha', 'Gamma')");
  auto wall = albums(std::nullopt);
  ASSERT_TRUE(wall.ok()) << wall.error().message;
  EXPECT_EQ((*wall)["total"], 2);
  const json* grouped = nullptr;
  for (const auto& album : (*wall)["albums"]) {
    if (album["version_count"] == 2) grouped = &album;
  }
  ASSERT_NE(grouped, nullptr);
  const auto& versions = (*grouped)["versions"];
  EXPECT_LT(versions[0]["row_id"].get<std::int64_t>(), versions[1]["row_id"].get<std::int64_t>());
  EXPECT_EQ(versions[0]["is_primary"], true);
  EXPECT_EQ(versions[1]["is_primary"], false);
}

TEST_F(LibraryReadsTest, the_kept_wall_order_follows_every_change_to_albums_artists_and_tracks) {
  scan_tree();
  auto titles = [&] {
    std::vector<std::string> out;
    auto wall = albums(std::nullopt);
    EXPECT_TRUE(wall.ok()) << wall.error().message;
    if (!wall.ok()) return out;
    for (const auto& album : (*wall)["albums"]) out.push_back(album["title"]);
    EXPECT_EQ((*wall)["total"], out.size());
    return out;
  };
  EXPECT_EQ(titles(), (std::vector<std::string>{"Alpha", "Beta", "Gamma"}));
  const auto reads = library_->album_wall_order->reads.load();
  EXPECT_EQ(titles(), (std::vector<std::string>{"Alpha", "Beta", "Gamma"}));
  EXPECT_EQ(library_->album_wall_order->reads.load(), reads) << "an unchanged catalogue reads its order once";

  exec("UPDATE artists SET sort_name = 'AAA' WHERE id = (SELECT album_artist_id FROM albums WHERE title = 'Gamma')");
  EXPECT_EQ(titles(), (std::vector<std::string>{"Gamma", "Alpha", "Beta"}));
  exec("UPDATE albums SET sort_title = 'zz' WHERE title = 'Alpha'");
  EXPECT_EQ(titles(), (std::vector<std::string>{"Gamma", "Beta", "Alpha"}));
  exec("DELETE FROM tracks WHERE album_id = (SELECT id FROM albums WHERE title = 'Beta')");
  EXPECT_EQ(titles(), (std::vector<std::string>{"Gamma", "Alpha"}));
  exec("UPDATE albums SET identity_key = 'same' WHERE title IN ('Alpha', 'Gamma')");
  EXPECT_EQ(titles().size(), 1u);
}

TEST_F(LibraryReadsTest, album_detail_by_stable_id_lists_tracks_in_number_order) {
  scan_tree();
  auto wall = albums(std::nullopt);
  ASSERT_TRUE(wall.ok());
  std::string beta_id;
  for (const auto& album : (*wall)["albums"]) {
    if (album["title"] == "Beta") beta_id = album["id"];
  }
  auto detail = local_library_get_album(*library_->core, beta_id);
  ASSERT_TRUE(detail.ok()) << detail.error().message;
  EXPECT_EQ((*detail)["success"], true);
  EXPECT_EQ((*detail)["album"]["title"], "Beta");
  EXPECT_EQ((*detail)["album"]["format"], nullptr);
  std::vector<std::string> order;
  for (const auto& track : (*detail)["tracks"]) order.push_back(track["title"]);
  EXPECT_EQ(order, (std::vector<std::string>{"Early", "Middle", "Late"}));
  EXPECT_EQ((*detail)["tracks"][0]["format"], "FLAC");
  EXPECT_EQ((*detail)["album"]["library_folder_path"], (music_ / "Artist A/Beta").string());
  // The bare fingerprint finds the same album; an unknown id answers with the id as sent.
  auto bare = local_library_get_album(*library_->core, beta_id.substr(std::string("local:album:").size()));
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ((*bare)["album"]["id"], beta_id);
  auto missing = local_library_get_album(*library_->core, " nope ");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "album not found for id ' nope '");
  EXPECT_FALSE(interactive::catalog_read_in_flight(*library_->core));
}

// One folder holds a PCM and a DSD rendering with the same album tags: the identity key makes
// them two albums, and each answers its own id with its own track.
TEST_F(LibraryReadsTest, a_pcm_and_a_dsd_album_with_the_same_tags_have_ids_of_their_own) {
  put("Twin/01 Pcm Song.flac", flac({"TITLE=Pcm Song", "ARTIST=Artist T", "ALBUMARTIST=Artist T", "ALBUM=Twin",
                                     "TRACKNUMBER=1", "DISCNUMBER=1"},
                                    44100));
  using local::testing::text_frame;
  put("Twin/01 Dsd Song.dsf",
      local::testing::dsf_file(2822400, 2, 2822400,
                               local::testing::id3v2_tag(3, {text_frame("TIT2", "Dsd Song"), text_frame("TPE1", "Artist T"),
                                                             text_frame("TPE2", "Artist T"), text_frame("TALB", "Twin"),
                                                             text_frame("TRCK", "1"), text_frame("TPOS", "1")})));
  scan_folder(music_);
  auto wall = albums(std::nullopt);
  ASSERT_TRUE(wall.ok()) << wall.error().message;
  ASSERT_EQ((*wall)["albums"].size(), 2u) << wall->dump();
  std::set<std::string> ids;
  std::set<std::string> tracks_heard;
  for (const auto& album : (*wall)["albums"]) {
    const std::string id = album["id"];
    ids.insert(id);
    auto detail = local_library_get_album(*library_->core, id);
    ASSERT_TRUE(detail.ok()) << detail.error().message;
    EXPECT_EQ((*detail)["album"]["id"], id);
    ASSERT_EQ((*detail)["tracks"].size(), 1u) << detail->dump();
    tracks_heard.insert((*detail)["tracks"][0]["title"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_EQ(tracks_heard, (std::set<std::string>{"Pcm Song", "Dsd Song"}));
  // The PCM album keeps the id every ordinary album has always had.
  EXPECT_TRUE(ids.contains(make_stable_id("album", local::stable_ids::fingerprint_album("Artist T", "Twin", std::nullopt, false))));
}

TEST_F(LibraryReadsTest, track_pages_and_one_track) {
  scan_tree();
  contracts::LocalLibraryListParams params;
  auto all = local_library_get_tracks(core(), std::nullopt);
  ASSERT_TRUE(all.ok()) << all.error().message;
  EXPECT_EQ((*all)["total"], 6);
  EXPECT_EQ((*all)["tracks"], (*all)["items"]);
  ASSERT_EQ((*all)["tracks"].size(), 6u);
  // Pages of two cover the list once, in order; past the end the page is empty.
  std::vector<json> paged;
  for (std::uint32_t offset = 0; offset <= 6; offset += 2) {
    params.limit = 2;
    params.offset = offset;
    auto one = local_library_get_tracks(core(), params);
    ASSERT_TRUE(one.ok());
    EXPECT_EQ((*one)["total"], 6);
    for (const auto& track : (*one)["tracks"]) paged.push_back(track);
  }
  EXPECT_EQ(json(paged), (*all)["tracks"]);
  params.limit = 0;
  params.offset = 0;
  EXPECT_EQ((*local_library_get_tracks(core(), params))["tracks"].size(), 1u);

  const std::string id = (*all)["tracks"][0]["id"];
  auto one = local_library_get_track(*library_->core, id);
  ASSERT_TRUE(one.ok()) << one.error().message;
  EXPECT_EQ((*one)["track"]["id"], id);
  EXPECT_EQ((*one)["track"]["machine_id"], "");
  EXPECT_EQ((*one)["track"]["album"], (*all)["tracks"][0]["album"]);
  auto missing = local_library_get_track(*library_->core, "local:track:0000000000000000");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "track not found for id 'local:track:0000000000000000'");
}

TEST_F(LibraryReadsTest, a_track_page_holds_as_many_tracks_as_the_caller_asks_for) {
  scan_tree();
  // 5001 more tracks, past any round page size a cap might pick.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5001) "
       "INSERT INTO files (folder_id, absolute_path, relative_path, file_name, extension, size_bytes, modified_at) "
       "SELECT (SELECT MIN(id) FROM folders), '/bulk/' || i || '.flac', i || '.flac', i || '.flac', 'flac', 1, 'now' FROM n");
  exec("INSERT INTO tracks (file_id, title, sort_title) "
       "SELECT id, file_name, file_name FROM files WHERE absolute_path LIKE '/bulk/%'");
  contracts::LocalLibraryListParams params;
  params.limit = 6000;
  auto page = local_library_get_tracks(core(), params);
  ASSERT_TRUE(page.ok()) << page.error().message;
  EXPECT_EQ((*page)["total"], 5007);
  EXPECT_EQ((*page)["tracks"].size(), 5007u);
}

TEST_F(LibraryReadsTest, search_finds_albums_artists_and_tracks_and_user_text_stays_a_query) {
  scan_tree();
  auto found = local_library_search(core(), search_for("  Beta "));
  ASSERT_TRUE(found.ok()) << found.error().message;
  ASSERT_EQ((*found)["albums"].size(), 1u);
  EXPECT_EQ((*found)["albums"][0]["title"], "Beta");
  auto artist = local_library_search(core(), search_for("Zed"));
  ASSERT_TRUE(artist.ok());
  ASSERT_EQ((*artist)["artists"].size(), 1u);
  EXPECT_EQ((*artist)["artists"][0]["name"], "Zed");
  auto track = local_library_search(core(), search_for("Middle"));
  ASSERT_TRUE(track.ok());
  ASSERT_EQ((*track)["tracks"].size(), 1u);
  EXPECT_EQ((*track)["tracks"][0]["album"], "Beta");
  auto empty = local_library_search(core(), search_for(" \t"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ((*empty)["tracks"], json::array());
  // A lone quote is a malformed full-text query: a clear error, and the catalogue is intact.
  auto quote = local_library_search(core(), search_for("\""));
  ASSERT_FALSE(quote.ok());
  EXPECT_TRUE(quote.error().message.starts_with("local-core ranked_search failed: ")) << quote.error().message;
  for (const char* hostile : {"x'); DROP TABLE albums; --", "Beta OR 1=1", "* NEAR(a b)"}) {
    auto answered = local_library_search(core(), search_for(hostile));
    if (answered) {
      EXPECT_TRUE((*answered)["albums"].is_array());
    }
  }
  EXPECT_EQ((*albums(std::nullopt))["total"], 3);
  EXPECT_FALSE(interactive::catalog_read_in_flight(*library_->core));
}

TEST_F(LibraryReadsTest, artists_composers_labels_and_statistics_agree_with_the_catalogue) {
  scan_tree();
  auto artists = local_library_get_artists(core(), std::nullopt);
  ASSERT_TRUE(artists.ok()) << artists.error().message;
  EXPECT_EQ((*artists)["artists"], (*artists)["items"]);
  std::map<std::string, json> by_name;
  for (const auto& artist : (*artists)["artists"]) by_name[artist["name"]] = artist;
  ASSERT_TRUE(by_name.contains("Artist A"));
  EXPECT_EQ(by_name["Artist A"]["album_count"], 2);
  EXPECT_EQ((*artists)["total"], (*artists)["artists"].size());
  auto detail = local_library_get_artist(core(), by_name["Artist A"]["id"].get<std::string>());
  ASSERT_TRUE(detail.ok()) << detail.error().message;
  EXPECT_EQ((*detail)["artist"]["name"], "Artist A");
  EXPECT_FALSE(local_library_get_artist(core(), "nobody").ok());

  auto composers = local_library_get_composers(core(), std::nullopt);
  ASSERT_TRUE(composers.ok()) << composers.error().message;
  ASSERT_EQ((*composers)["composers"].size(), 1u);
  EXPECT_EQ((*composers)["composers"][0]["name"], "Writer W");
  EXPECT_EQ((*composers)["composers"][0]["track_count"], 2);
  EXPECT_EQ((*composers)["composers"][0]["album_ids"].size(), 1u);

  exec("UPDATE albums SET record_label = ' Label X ' WHERE title = 'Alpha';"
       "UPDATE albums SET record_label = 'Label X' WHERE title = 'Beta';"
       "UPDATE albums SET record_label = 'label x' WHERE title = 'Gamma'");
  auto labels = local_library_get_labels(core(), std::nullopt);
  ASSERT_TRUE(labels.ok()) << labels.error().message;
  EXPECT_EQ((*labels)["total"], 2);
  EXPECT_EQ((*labels)["labels"][0]["name"], "Label X");
  EXPECT_EQ((*labels)["labels"][0]["count"], 2);

  auto stats = await_async(
      [&](auto done) { local_library_get_stats(library_->core, library_->read_flights, *runtime_, std::move(done)); });
  ASSERT_TRUE(stats.ok()) << stats.error().message;
  EXPECT_EQ((*stats)["albums"], 3);
  EXPECT_EQ((*stats)["tracks"], 6);
  EXPECT_EQ((*stats)["total"], 6);
  EXPECT_EQ((*stats)["formats"]["FLAC"], 6);
  auto covers = local_library_get_cover_stats(*library_->core);
  ASSERT_TRUE(covers.ok()) << covers.error().message;
  EXPECT_EQ((*covers)["total"], 3);
  EXPECT_EQ((*covers)["withoutCover"], 3);
}

// While a scan writes to the live catalogue and a boot snapshot can paint, the statistics come
// from the held snapshot, and the record of that answer says whether a scan is under way.
TEST_F(LibraryReadsTest, statistics_during_a_scan_come_from_the_held_snapshot_and_say_the_scan_is_active) {
  namespace snapshot = local_library::boot_catalog_snapshot;
  scan_tree();
  snapshot::CatalogBootSnapshot held;
  held.captured_at = "then";
  held.album_count = 7;
  snapshot::SnapshotAlbumTile tile;
  tile.id = "a";
  tile.title = "A";
  held.albums = {tile};
  fs::create_directories(snapshot::snapshot_path().parent_path());
  ASSERT_TRUE(corvane::fs::write_file_atomic(snapshot::snapshot_path(), snapshot::encode_snapshot(held)).ok());
  ASSERT_TRUE(snapshot::load_at_boot(core().boot_snapshot));
  snapshot::mark_catalog_live(core().boot_snapshot);
  const auto watch = discovery_test::watch_diagnostic_log();
  local::scanner::set_walk_phase(*core().scan_session, "walk");
  auto stats = await_async(
      [&](auto done) { local_library_get_stats(library_->core, library_->read_flights, *runtime_, std::move(done)); });
  local::scanner::set_walk_phase(*core().scan_session, "idle");
  ASSERT_TRUE(stats.ok()) << stats.error().message;
  EXPECT_EQ((*stats)["held_during_scan"], true);
  EXPECT_EQ((*stats)["albums"], 7);
  std::vector<json> recorded;
  for (const std::string& line : watch.lines_with("get_stats_held_snapshot")) recorded.push_back(json::parse(line)["data"]);
  EXPECT_EQ(recorded, (std::vector<json>{{{"scan_active", true}}}));
}

// While the boot task warms the engine with no snapshot to paint, statistics are refused; the
// refusal during a scan is recorded as the busy event with the read pool's state, the one
// outside a scan is not.
TEST_F(LibraryReadsTest, statistics_refused_while_the_engine_warms_record_the_busy_event_only_during_a_scan) {
  scan_tree();
  core().boot_snapshot.machinery.store(boot_library_machinery::kRunning);
  const auto watch = discovery_test::watch_diagnostic_log();
  const auto text_log = discovery_test::watch_text_log();
  local::scanner::set_walk_phase(*core().scan_session, "walk");
  auto during_scan = await_async(
      [&](auto done) { local_library_get_stats(library_->core, library_->read_flights, *runtime_, std::move(done)); });
  local::scanner::set_walk_phase(*core().scan_session, "idle");
  auto outside_scan = await_async(
      [&](auto done) { local_library_get_stats(library_->core, library_->read_flights, *runtime_, std::move(done)); });
  core().boot_snapshot.machinery.store(boot_library_machinery::kComplete);

  ASSERT_FALSE(during_scan.ok());
  EXPECT_EQ(json::parse(during_scan.error().message)["code"], "library_busy_scanning");
  ASSERT_FALSE(outside_scan.ok());
  EXPECT_EQ(json::parse(outside_scan.error().message)["code"], "library_busy");
  std::vector<json> recorded;
  for (const std::string& line : watch.lines_with("\"library_busy_scanning\"")) {
    const json event = json::parse(line);
    if (event["data"].contains("command")) recorded.push_back(event["data"]);
  }
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0]["command"], "get_stats");
  EXPECT_EQ(recorded[0]["scan_active"], true);
  EXPECT_TRUE(recorded[0].contains("read_pool_running") && recorded[0].contains("read_pool_queued"));
  EXPECT_EQ(text_log.lines_with("busy command=local_library_get_stats").size(), 1u);
  EXPECT_EQ(text_log.lines_with("failed command=local_library_get_stats").size(), 1u);
}

TEST_F(LibraryReadsTest, an_artist_in_the_page_and_in_its_detail_has_one_form_the_detail_adds_the_biography) {
  scan_tree();
  exec("UPDATE artists SET biography = 'Formed in a garage.' WHERE name = 'Artist A'");
  auto artists = local_library_get_artists(core(), std::nullopt);
  ASSERT_TRUE(artists.ok()) << artists.error().message;
  json listed;
  for (const auto& artist : (*artists)["artists"]) {
    if (artist["name"] == "Artist A") listed = artist;
  }
  ASSERT_TRUE(listed.is_object());
  std::set<std::string> keys;
  for (const auto& [key, value] : listed.items()) keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{"album_count", "enrichment_attempted_at", "id", "image_source", "image_url",
                                         "name", "track_count"}));
  auto detail = local_library_get_artist(core(), listed["id"].get<std::string>());
  ASSERT_TRUE(detail.ok()) << detail.error().message;
  json expected = listed;
  expected["biography"] = "Formed in a garage.";
  EXPECT_EQ((*detail)["artist"].dump(), expected.dump());
}

TEST_F(LibraryReadsTest, source_and_folder_counts_match_whole_folder_names_exactly) {
  scan_tree();
  // Siblings that a LIKE pattern would also match: another case, and "_" and "%" stand-ins.
  for (const char* sibling : {"music", "Musi_", "Mu%ic", "Music2"}) {
    const fs::path other = root_ / sibling;
    fs::create_directories(other / "X");
    local::testing::write_file(other / "X/01.flac", flac(tags("Other", "Other", std::string("O ") + sibling, 1), 44100));
    scan_folder(other);
  }
  register_source("src-music", music_);
  auto summary = local_library_get_source_summary(core(), "src-music");
  ASSERT_TRUE(summary.ok()) << summary.error().message;
  EXPECT_EQ((*summary)["albumCount"], 3);
  EXPECT_EQ((*summary)["trackCount"], 6);
  EXPECT_EQ((*summary)["coverArtUrl"], nullptr);
  auto unknown = local_library_get_source_summary(core(), "SRC-MUSIC");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message, "source not found: SRC-MUSIC");

  auto listing = local_library_list_directory(core(), root_.string() + "/");
  ASSERT_TRUE(listing.ok()) << listing.error().message;
  const json parsed = json::parse(*listing);
  std::map<std::string, std::pair<json, json>> counts;
  for (const auto& entry : parsed["entries"]) counts[entry["name"]] = {entry["albumCount"], entry["trackCount"]};
  EXPECT_EQ(counts["Music"], (std::pair<json, json>{3, 6}));
  EXPECT_EQ(counts["music"], (std::pair<json, json>{1, 1}));
  EXPECT_EQ(counts["Musi_"], (std::pair<json, json>{1, 1}));
  const std::string text = *listing;
  EXPECT_LT(text.find("\"path\""), text.find("\"parent\""));
  EXPECT_FALSE(local_library_list_directory(core(), (music_ / "Zed/Gamma/01 Song.flac").string()).ok());
}

}  // namespace
}  // namespace corvane::local_library::commands
