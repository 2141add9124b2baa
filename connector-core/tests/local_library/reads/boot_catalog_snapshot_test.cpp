// The album wall's boot snapshot over a real catalogue in a private data directory: what the
// writer captures, what the boot load accepts, the pages and counters answered from the held
// copy, and a writer killed mid-write.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "local_library/engine_handle/boot_library_machinery.hpp"
#include "local_library/engine_handle/library_write_init.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/local_core_test_support.hpp"
#include "local_library/reads/boot_catalog_snapshot.hpp"

namespace corvane::local_library::boot_catalog_snapshot {
namespace {

using nlohmann::json;

SnapshotAlbumTile tile(std::string id, std::string title, std::string artist, std::optional<std::int64_t> year = {},
                       std::optional<std::string> thumb = {}, bool placeholder = false) {
  SnapshotAlbumTile made;
  made.id = std::move(id);
  made.title = std::move(title);
  made.artist_name = std::move(artist);
  made.year = year;
  made.cover_art_thumb_hash = std::move(thumb);
  made.placeholder = placeholder;
  return made;
}

contracts::LocalLibraryListParams page_at(std::uint32_t offset, std::uint32_t limit) {
  contracts::LocalLibraryListParams params;
  params.offset = offset;
  params.limit = limit;
  return params;
}


class BootSnapshotTest : public local_core_test::LocalCoreTest {
 protected:
  void SetUp() override {
    LocalCoreTest::SetUp();
    ASSERT_TRUE(commands::ensure_library_read_initialized(core()).ok());
    auto db = sqlite::Database::open(local_core_adapter::local_core_db_path().string(), sqlite::open_flags::kReadWrite);
    ASSERT_TRUE(db.ok()) << db.error().message;
    db_ = std::move(*db);
    run("INSERT INTO folders(id, path) VALUES (1, '/music')");
  }
  void TearDown() override {
    db_.close();
    LocalCoreTest::TearDown();
  }

  void run(const std::string& sql) { ASSERT_TRUE(db_.exec(sql).ok()) << sql << ": " << db_.exec(sql).error().message; }

  // An album of `artist` with one track whose status is `track_status` (none: no track).
  void add_album(std::int64_t id, const std::string& artist, const std::string& title, const std::string& status_sql,
                 const std::optional<std::string>& track_status, const std::string& thumb_sql = "NULL",
                 const std::string& year_sql = "NULL") {
    run("INSERT OR IGNORE INTO artists(name, sort_name) VALUES ('" + artist + "', '" + artist + "')");
    run("INSERT INTO albums(id, title, sort_title, album_artist_id, year, status, cover_art_thumb_hash, created_at, updated_at) VALUES (" +
        std::to_string(id) + ", '" + title + "', '" + title + "', (SELECT id FROM artists WHERE name = '" + artist +
        "'), " + year_sql + ", " + status_sql + ", " + thumb_sql + ", 'x', 'x')");
    if (!track_status) return;
    const std::string n = std::to_string(id);
    run("INSERT INTO files(id, folder_id, absolute_path, relative_path, file_name, extension, size_bytes, modified_at) "
        "VALUES (" + n + ", 1, '/music/" + n + ".flac', '" + n + ".flac', '" + n + ".flac', 'flac', 1, 'x')");
    run("INSERT INTO tracks(id, file_id, title, sort_title, album_id, status) VALUES (" + n + ", " + n + ", 't', 't', " +
        n + ", '" + *track_status + "')");
  }

  CatalogBootSnapshot write() {
    auto written = write_snapshot_from_connection(held_, db_);
    EXPECT_TRUE(written.ok()) << written.error().message;
    return written.ok() ? *written : CatalogBootSnapshot{};
  }
  static CatalogBootSnapshot file_snapshot() {
    auto text = fs::read_file(snapshot_path());
    EXPECT_TRUE(text.ok());
    auto decoded = decode_snapshot(text.ok() ? *text : "");
    EXPECT_TRUE(decoded.ok()) << decoded.error().message;
    return decoded.ok() ? *decoded : CatalogBootSnapshot{};
  }

  sqlite::Database db_;
  // Held apart from the fixture's handle: the engine's start marks that one live, and this one
  // is as at a fresh boot.
  local_core_adapter::LocalCoreHandle fresh_boot_;
  HeldSnapshot& held_ = fresh_boot_.boot_snapshot;
};

TEST_F(BootSnapshotTest, writer_keeps_500_present_albums_in_artist_then_title_order_and_counts_present_tracks) {
  run("INSERT INTO artists(id, name, sort_name) VALUES (900, 'Zed', 'Zed'), (901, 'Abba', 'Abba')");
  run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
      "INSERT INTO albums(id, title, sort_title, album_artist_id, status, created_at, updated_at) "
      "SELECT 1000 + i, printf('T%04d', i), printf('T%04d', i), CASE WHEN i % 2 = 0 THEN 900 ELSE 901 END, 'present', 'x', 'x' "
      "FROM n");
  run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
      "INSERT INTO files(id, folder_id, absolute_path, relative_path, file_name, extension, size_bytes, modified_at) "
      "SELECT i, 1, '/music/' || i, i, i, 'flac', 1, 'x' FROM n");
  run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
      "INSERT INTO tracks(file_id, title, sort_title, album_id, status) SELECT i, 't', 't', 1000 + i, 'present' FROM n");
  // Marked present but without a present track: a tile, not counted.
  run("UPDATE tracks SET status = 'missing' WHERE album_id = 1001");

  const CatalogBootSnapshot written = write();
  ASSERT_EQ(written.albums.size(), 500u);
  EXPECT_EQ(written.album_count, 599u);
  EXPECT_EQ(written.albums.front().artist_name, "Abba");
  EXPECT_EQ(written.albums.front().title, "T0001");
  EXPECT_EQ(written.albums[299].title, "T0599");
  EXPECT_EQ(written.albums[300].artist_name, "Zed");
  const CatalogBootSnapshot on_disk = file_snapshot();
  EXPECT_EQ(on_disk.albums.size(), 500u);
  EXPECT_EQ(on_disk.album_count, 599u);
  EXPECT_EQ(held_stats_or_snapshot_counts(held_).tracks, 599);
  EXPECT_EQ(held_stats_or_snapshot_counts(held_).albums_all, 600);
}

TEST_F(BootSnapshotTest, tile_fields_follow_the_album_row) {
  add_album(42, "", "No artist", "'present'", "present", "NULL", "1999");
  run("UPDATE albums SET album_artist_id = NULL WHERE id = 42");
  add_album(43, "B", "Blank thumb", "'present'", "present", "'   '");
  add_album(44, "B", "Settled", "'present'", "present", "'0000000000000001'");
  add_album(45, "B", "Spaced key", "'present'", "present", "' abc'");
  add_album(46, "B", "Gone", "'missing'", "present");
  run("INSERT INTO stable_ids(stable_id, entity_type, row_id, fingerprint, created_at) "
      "VALUES ('local:album:00000000000000aa', 'album', 43, '00000000000000aa', 1)");

  const CatalogBootSnapshot written = write();
  ASSERT_EQ(written.albums.size(), 4u);
  const auto& orphan = written.albums[0];
  EXPECT_EQ(orphan.id, "album:42");
  EXPECT_EQ(orphan.artist_name, "");
  EXPECT_EQ(orphan.year, 1999);
  EXPECT_TRUE(orphan.placeholder);
  EXPECT_EQ(written.albums[1].id, "local:album:00000000000000aa");
  EXPECT_TRUE(written.albums[1].placeholder);
  EXPECT_FALSE(written.albums[1].cover_art_thumb_hash);
  EXPECT_TRUE(written.albums[2].placeholder);
  EXPECT_FALSE(written.albums[3].placeholder);
  EXPECT_EQ(written.albums[3].cover_art_thumb_hash, " abc");

  // A year stored as text ends the write; the file and the held state stay.
  run("UPDATE albums SET year = 'soon' WHERE id = 43");
  auto failed = write_snapshot_from_connection(held_, db_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message.rfind("read snapshot row: ", 0), 0u) << failed.error().message;
  EXPECT_EQ(file_snapshot().albums.size(), 4u);
  EXPECT_EQ(loaded_snapshot(held_)->albums.size(), 4u);
}

TEST_F(BootSnapshotTest, an_unchanged_wall_leaves_the_file_in_place_and_a_changed_one_replaces_it) {
  add_album(1, "A", "One", "'present'", "present");
  const auto inode = [] {
    struct stat info {};
    EXPECT_EQ(::stat(snapshot_path().c_str(), &info), 0);
    return info.st_ino;
  };
  write();
  const auto first = inode();
  const std::string first_text = *fs::read_file(snapshot_path());
  write();
  EXPECT_EQ(inode(), first);
  EXPECT_EQ(*fs::read_file(snapshot_path()), first_text);

  // Each thing the file carries, changed, replaces it.
  const std::vector<std::string> changes = {
      "UPDATE albums SET title = 'Uno' WHERE id = 1",
      "UPDATE tracks SET status = 'missing' WHERE id = 1",
      "UPDATE library_meta SET value = '99' WHERE key = 'catalog_version'",
      "INSERT OR REPLACE INTO library_meta(key, value) VALUES ('last_scan_complete_at', 'later')",
  };
  for (const auto& change : changes) {
    const auto before = inode();
    run(change);
    const CatalogBootSnapshot written = write();
    EXPECT_NE(inode(), before) << change;
    EXPECT_EQ(file_snapshot().albums, written.albums) << change;
    EXPECT_EQ(file_snapshot().album_count, written.album_count) << change;
    EXPECT_EQ(file_snapshot().catalog_version, written.catalog_version) << change;
    EXPECT_EQ(file_snapshot().last_scan_complete_at, written.last_scan_complete_at) << change;
  }
}

// The capture before a scan, on a handle that holds nothing yet (a start of the program): with
// the catalogue where the file's capture found it, the held state is the file's and the file
// stays; after any change the tiles or counts could show, it is read from the catalogue again.
TEST_F(BootSnapshotTest, a_capture_before_a_scan_takes_an_unchanged_catalogue_from_the_file_and_reads_a_changed_one) {
  add_album(1, "A", "One", "'present'", "present");
  add_album(2, "B", "Two", "'present'", "present");
  run("INSERT INTO stable_ids(stable_id, entity_type, row_id, fingerprint, created_at) VALUES ('s1', 'album', 1, 'f', 0)");
  write();
  ASSERT_TRUE(file_snapshot().change_mark.has_value()) << "the catalogue's change triggers are laid";
  ASSERT_EQ(file_snapshot().held_counts, (std::array<std::int64_t, 5>{2, 2, 2, 2, 2}));
  const std::string text = *fs::read_file(snapshot_path());
  {
    local_core_adapter::LocalCoreHandle started;
    refresh_held_snapshot_before_scan(started.boot_snapshot);
    EXPECT_EQ(*fs::read_file(snapshot_path()), text) << "left in place, capture time and all";
    EXPECT_EQ(loaded_snapshot(started.boot_snapshot), file_snapshot());
    const HeldCatalogStats held = held_stats_or_snapshot_counts(started.boot_snapshot);
    EXPECT_EQ((std::array<std::int64_t, 5>{held.albums, held.artists, held.tracks, held.albums_all, held.artists_all}),
              (std::array<std::int64_t, 5>{2, 2, 2, 2, 2}));
  }
  const std::vector<std::string> changes = {
      "UPDATE albums SET title = 'Uno' WHERE id = 1",
      "UPDATE tracks SET status = 'missing' WHERE id = 2",
      "UPDATE artists SET name = 'Zed' WHERE name = 'B'",
      "UPDATE stable_ids SET stable_id = 's2' WHERE row_id = 1",
      "INSERT OR REPLACE INTO library_meta(key, value) VALUES ('last_scan_complete_at', 'later')",
  };
  for (const auto& change : changes) {
    run(change);
    local_core_adapter::LocalCoreHandle started;
    refresh_held_snapshot_before_scan(started.boot_snapshot);
    const HeldCatalogStats held = held_stats_or_snapshot_counts(started.boot_snapshot);
    // What a capture reads from the catalogue now.
    local_core_adapter::LocalCoreHandle reread;
    const CatalogBootSnapshot truth = *write_snapshot_from_connection(reread.boot_snapshot, db_);
    const HeldCatalogStats counted = held_stats_or_snapshot_counts(reread.boot_snapshot);
    ASSERT_TRUE(loaded_snapshot(started.boot_snapshot)) << change;
    EXPECT_EQ(loaded_snapshot(started.boot_snapshot)->albums, truth.albums) << change;
    EXPECT_EQ(loaded_snapshot(started.boot_snapshot)->last_scan_complete_at, truth.last_scan_complete_at) << change;
    EXPECT_EQ(held.tracks, counted.tracks) << change;
    EXPECT_EQ(held.albums, counted.albums) << change;
  }
}

TEST_F(BootSnapshotTest, catalog_version_text_parses_or_falls_back_to_one) {
  add_album(1, "A", "One", "'present'", "present");
  const std::vector<std::pair<std::optional<std::string>, std::int64_t>> cases = {
      {"12", 12}, {"+7", 7}, {"-3", -3}, {std::nullopt, 1}, {"", 1}, {"-", 1}, {"12a", 1}, {"99999999999999999999", 1}};
  for (const auto& [text, expected] : cases) {
    run("DELETE FROM library_meta WHERE key = 'catalog_version'");
    if (text) run("INSERT INTO library_meta(key, value) VALUES ('catalog_version', '" + *text + "')");
    EXPECT_EQ(write().catalog_version, expected) << text.value_or("<none>");
  }
}

TEST_F(BootSnapshotTest, an_emptied_catalogue_replaces_the_file_with_one_that_paints_nothing) {
  add_album(1, "A", "One", "'present'", "present");
  write();
  ASSERT_TRUE(load_at_boot(held_));
  run("DELETE FROM tracks");
  run("DELETE FROM albums");
  const CatalogBootSnapshot emptied = write();
  EXPECT_TRUE(emptied.albums.empty());
  EXPECT_FALSE(snapshot_paint_available(held_));
  reset_for_tests(held_);
  EXPECT_FALSE(load_at_boot(held_));
  EXPECT_FALSE(snapshot_paint_available(held_));
}

TEST_F(BootSnapshotTest, boot_load_accepts_only_a_whole_version_one_file_with_tiles) {
  const std::string tile = R"({"id":"a","title":"t","artist_name":"x"})";
  const auto document = [&](const std::string& version, const std::string& albums, const std::string& extra = "") {
    return R"({"version":)" + version + R"(,"captured_at":"c","album_count":9,"catalog_version":4,"albums":)" +
           albums + extra + "}";
  };
  const std::vector<std::pair<std::string, bool>> cases = {
      {document("1", "[" + tile + "]"), true},
      {document("1", "[" + tile + "]", R"(,"future":{"x":1})"), true},
      {document("2", "[" + tile + "]"), false},
      {document("1", "[]"), false},
      {document("1", "[" + tile + "]").substr(0, 40), false},
      {document("1", R"([{"id":"a","artist_name":"x"}])"), false},
      {document("1", "[" + tile + R"(,{"id":"b","title":"t","artist_name":"x","year":"1999"}])"), false},
      {R"({"version":1,"version":1,"captured_at":"c","album_count":9,"catalog_version":4,"albums":[)" + tile + "]}",
       false},
  };
  std::filesystem::create_directories(snapshot_path().parent_path());
  for (const auto& [text, loads] : cases) {
    reset_for_tests(held_);
    ASSERT_TRUE(fs::write_file_atomic(snapshot_path(), text).ok());
    EXPECT_EQ(load_at_boot(held_), loads) << text;
    if (loads) {
      EXPECT_FALSE(loaded_snapshot(held_)->albums.front().placeholder);
      const HeldCatalogStats counts = held_stats_or_snapshot_counts(held_);
      EXPECT_EQ(counts.albums, 9);
      EXPECT_EQ(counts.albums_all, 9);
      EXPECT_EQ(counts.tracks, 0);
    }
  }
  std::filesystem::remove(snapshot_path());
  reset_for_tests(held_);
  EXPECT_FALSE(load_at_boot(held_));
}

TEST_F(BootSnapshotTest, encoded_file_round_trips_with_optional_keys_left_out) {
  CatalogBootSnapshot snapshot;
  snapshot.captured_at = "2026-12-17T10:00:00.123+00:00";
  snapshot.album_count = 2;
  snapshot.catalog_version = 7;
  snapshot.albums = {tile("a", "t", "x", 1999, "h"), tile("b", "", "", {}, {}, true)};
  const std::string text = encode_snapshot(snapshot);
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.find("last_scan_complete_at"), std::string::npos);
  EXPECT_LT(text.find("\"version\""), text.find("\"captured_at\""));
  auto decoded = decode_snapshot(text);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->albums[0].year, 1999);
  EXPECT_FALSE(decoded->albums[1].cover_art_thumb_hash);
  EXPECT_TRUE(decoded->albums[1].placeholder);
  EXPECT_FALSE(decoded->last_scan_complete_at);
}

// Writes the snapshot of 3 tiles with an album count of 900 and loads it into `held` as at boot.
void hold_three_tiles(HeldSnapshot& held) {
  CatalogBootSnapshot snapshot;
  snapshot.captured_at = "then";
  snapshot.album_count = 900;
  snapshot.catalog_version = 5;
  snapshot.albums = {tile("a", "A", "x", 2001, "h"), tile("b", "B", "x", {}, {}, true), tile("c", "C", "y")};
  std::filesystem::create_directories(snapshot_path().parent_path());
  ASSERT_TRUE(fs::write_file_atomic(snapshot_path(), encode_snapshot(snapshot)).ok());
  ASSERT_TRUE(load_at_boot(held));
}

TEST_F(BootSnapshotTest, snapshot_pages_slice_the_tiles_and_report_the_larger_total) {
  hold_three_tiles(held_);
  const json page = build_get_albums_provisional_payload(held_, {});
  EXPECT_EQ(page["albums"].size(), 3u);
  EXPECT_EQ(page["items"], page["albums"]);
  EXPECT_EQ(page["total"], 900);
  EXPECT_EQ(page["total_count"], 900);
  EXPECT_EQ(page["version"], 5);
  EXPECT_EQ(page["provisional"], true);
  EXPECT_EQ(page["catalog_live"], false);
  EXPECT_FALSE(page.contains("held_during_scan"));
  EXPECT_EQ(page["albums"][1]["year"], nullptr);
  EXPECT_EQ(page["albums"][1]["cover_art_thumb_hash"], nullptr);
  EXPECT_EQ(page["albums"][0]["album_key"], "a");
  EXPECT_EQ(page["albums"][0]["versions"], json::array());

  struct Case {
    std::uint32_t offset, limit;
    std::vector<std::string> ids;
  };
  for (const Case& c : {Case{2, 0, {"c"}}, Case{3, 10, {}}, Case{1, 1, {"b"}}}) {
    const json sliced = build_get_albums_held_snapshot_payload(held_, page_at(c.offset, c.limit));
    std::vector<std::string> ids;
    for (const auto& album : sliced["albums"]) {
      ids.push_back(album["id"]);
      EXPECT_EQ(album["provisional"], false);
      EXPECT_EQ(album["held_during_scan"], true);
    }
    EXPECT_EQ(ids, c.ids) << c.offset << "/" << c.limit;
    EXPECT_EQ(sliced["total"], 900);
  }
}

TEST_F(BootSnapshotTest, held_counters_come_from_the_boot_load_until_a_write) {
  const json none = build_get_stats_held_snapshot_payload(held_);
  EXPECT_EQ(none["albums"], 0);
  EXPECT_EQ(none["version"], 0);
  EXPECT_EQ(none["snapshot_captured_at"], nullptr);
  EXPECT_EQ(none["snapshot_album_count"], nullptr);
  hold_three_tiles(held_);
  const json stats = build_get_stats_held_snapshot_payload(held_);
  for (const char* key : {"albums", "total_albums", "albums_all"}) EXPECT_EQ(stats[key], 900) << key;
  for (const char* key : {"artists", "tracks", "total_tracks", "total", "artists_all"}) EXPECT_EQ(stats[key], 0) << key;
  const json covers = build_get_cover_stats_held_snapshot_payload(held_);
  EXPECT_EQ(covers["with_cover"], covers["total"]);
  EXPECT_EQ(covers["without_cover"], 0);
  EXPECT_EQ(build_get_version_held_snapshot_payload(held_)["version"], 5);
}

TEST_F(BootSnapshotTest, live_page_markup_reports_a_stale_snapshot_and_leaves_non_objects_alone) {
  EXPECT_FALSE(enrich_live_get_albums_payload(fresh_boot_, {{"version", 3}}, 3).contains("snapshot_captured_at"));
  hold_three_tiles(held_);
  const json same = enrich_live_get_albums_payload(fresh_boot_, {{"provisional", true}}, 5);
  EXPECT_EQ(same["provisional"], false);
  EXPECT_EQ(same["snapshot_stale"], false);
  EXPECT_EQ(same["updating"], false);
  EXPECT_EQ(same["catalog_live"], true);
  EXPECT_EQ(same["snapshot_captured_at"], "then");
  const json newer = enrich_live_get_albums_payload(fresh_boot_, json::object(), 6);
  EXPECT_EQ(newer["snapshot_stale"], true);
  EXPECT_EQ(newer["updating"], true);
  EXPECT_EQ(enrich_live_get_albums_payload(fresh_boot_, json::array({1}), 6), json::array({1}));
  EXPECT_EQ(enrich_live_get_albums_payload(fresh_boot_, nullptr, 6), nullptr);
}

TEST_F(BootSnapshotTest, provisional_refusal_names_the_action_and_boot_gate_follows_the_snapshot) {
  const json refusal = json::parse(provisional_catalog_action_error(held_, "open album detail"));
  EXPECT_EQ(refusal["code"], "provisional_catalog_action_blocked");
  EXPECT_EQ(refusal["message"],
            "Library is still updating \u2014 open album detail is unavailable until the live catalog is ready");
  EXPECT_EQ(refusal["catalog_live"], false);

  held_.machinery.store(boot_library_machinery::kRunning);
  EXPECT_TRUE(boot_library_machinery::boot_gate_refuses(fresh_boot_));
  hold_three_tiles(held_);
  EXPECT_FALSE(boot_library_machinery::boot_gate_refuses(fresh_boot_));
  EXPECT_TRUE(provisional_answers_apply(held_));
  mark_catalog_live(held_);
  mark_catalog_live(held_);
  EXPECT_FALSE(provisional_answers_apply(held_));
  EXPECT_EQ(json::parse(provisional_catalog_action_error(held_, "play"))["catalog_live"], true);
}

TEST_F(BootSnapshotTest, a_writer_killed_at_any_moment_leaves_a_whole_file) {
  add_album(1, "A", "One", "'present'", "present");
  write();
  std::mt19937 random(7);
  for (int round = 0; round < 25; ++round) {
    const pid_t child = ::fork();
    if (child == 0) {
      auto db = sqlite::Database::open(local_core_adapter::local_core_db_path().string(), sqlite::open_flags::kReadWrite);
      if (!db) ::_exit(2);
      // The title changes between writes, so that every write replaces the file.
      for (std::uint64_t n = 0;; ++n) {
        (void)db->exec(n % 2 == 0 ? "UPDATE albums SET title = 'Uno' WHERE id = 1"
                                  : "UPDATE albums SET title = 'One' WHERE id = 1");
        (void)write_snapshot_from_connection(held_, *db);
      }
    }
    ASSERT_GT(child, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20'000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    auto text = fs::read_file(snapshot_path());
    ASSERT_TRUE(text.ok());
    auto decoded = decode_snapshot(*text);
    ASSERT_TRUE(decoded.ok()) << "round " << round << ": " << decoded.error().message;
    EXPECT_EQ(decoded->albums.size(), 1u);
  }
}

}  // namespace
}  // namespace corvane::local_library::boot_catalog_snapshot
