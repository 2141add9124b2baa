// Stable ids kept whole over a real catalogue: the backfill after scans, merged albums and
// tracks repointed to their survivor (also along a chain of merges), one stale id reconciled,
// and the close of an album identity repair.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane-local/identity/stable_ids.hpp"
#include "corvane-local/scanner/dedupe.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "local_library/local_core_test_support.hpp"
#include "local_library/upkeep/album_identity_repair.hpp"
#include "local_library/writes/change_log.hpp"
#include "local_library/commands/stable_id.hpp"
#include "local_library/library_runtime.hpp"
#include "local_library/engine_handle/library_write_init.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "local_library/scan_orchestration/scan_execution.hpp"
#include "local_library/upkeep/stable_id_upkeep.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"

namespace corvane::local_library::commands {
namespace {

namespace ids = local::stable_ids;

class StableIdUpkeepTest : public local_core_test::LocalCoreTest {
 protected:
  void SetUp() override {
    LocalCoreTest::SetUp();
    const auto initialized = ensure_library_read_initialized(core());
    ASSERT_TRUE(initialized.ok()) << initialized.error().message;
    auto db = sqlite::Database::open(local_core_adapter::local_core_db_path().string(), sqlite::open_flags::kReadWrite);
    ASSERT_TRUE(db.ok()) << db.error().message;
    db_ = std::move(*db);
    ASSERT_TRUE(db_.set_busy_timeout(std::chrono::seconds(5)).ok());
    run("INSERT INTO folders(id, path) VALUES (1, '/music')");
    run("INSERT INTO artists(id, name, sort_name) VALUES (1, 'The Band', 'Band')");
  }
  void TearDown() override {
    core().scan_activity.slot_held.store(false);
    db_.close();
    LocalCoreTest::TearDown();
  }

  void run(const std::string& sql) {
    auto ran = db_.exec(sql);
    ASSERT_TRUE(ran.ok()) << sql << ": " << ran.error().message;
  }
  void add_album(std::int64_t id, const std::string& title, std::optional<std::int64_t> year = 2001) {
    run("INSERT INTO albums(id, title, sort_title, album_artist_id, year, created_at, updated_at) VALUES (" + std::to_string(id) + ", '" + title +
        "', '" + title + "', 1, " + (year ? std::to_string(*year) : "NULL") + ", 'x', 'x')");
  }
  void add_track(std::int64_t id, std::optional<std::int64_t> album_id, const std::string& title, int number) {
    const std::string n = std::to_string(id);
    run("INSERT INTO files(id, folder_id, absolute_path, relative_path, file_name, extension, size_bytes, modified_at) "
        "VALUES (" + n + ", 1, '/music/" + n + "', '" + n + "', '" + n + "', 'flac', 1, 'x')");
    run("INSERT INTO tracks(id, file_id, title, sort_title, album_id, disc_number, track_number) VALUES (" + n + ", " +
        n + ", '" + title + "', '" + title + "', " + (album_id ? std::to_string(*album_id) : "NULL") + ", 1, " +
        std::to_string(number) + ")");
  }
  std::optional<std::string> id_of(std::string_view entity, std::int64_t row) {
    auto found = stable_id_for_row(db_, entity, row);
    EXPECT_TRUE(found.ok());
    return found.ok() ? *found : std::nullopt;
  }
  std::optional<std::int64_t> resolve(std::string_view entity, const std::string& id) {
    auto found = resolve_row_id(db_, entity, id);
    EXPECT_TRUE(found.ok()) << found.error().message;
    return found.ok() ? *found : std::nullopt;
  }
  std::int64_t count(const std::string& sql) { return *db_.query_one<std::int64_t>(sql); }
  std::string album_id_text(const std::string& title, std::optional<std::int64_t> year = 2001) {
    return ids::make_stable_id("album", ids::fingerprint_album("The Band", title, year, false));
  }

  sqlite::Database db_;
  local::interactive::InteractiveMode user_;
};

TEST_F(StableIdUpkeepTest, backfill_gives_every_row_an_id_and_leaves_a_duplicate_identity_pending) {
  run("DELETE FROM stable_ids");
  add_album(10, "First");
  add_album(11, "First");  // same artist, title and year: loses the id to row 10
  add_track(100, 10, "Song", 1);
  add_track(101, std::nullopt, "Loose", 2);
  ASSERT_TRUE(run_stable_id_backfill_incremental(db_, BackfillCaller::other(core().scan_activity), user_).ok());

  EXPECT_EQ(id_of("album", 10), album_id_text("First"));
  EXPECT_EQ(id_of("album", 11), std::nullopt);
  EXPECT_EQ(id_of("artist", 1), ids::make_stable_id("artist", ids::fingerprint_artist("The Band")));
  const std::string album_fp = ids::fingerprint_album("The Band", "First", 2001, false);
  EXPECT_EQ(id_of("track", 100), ids::make_stable_id("track", ids::fingerprint_track(album_fp, 1, 1, "Song")));
  EXPECT_EQ(id_of("track", 101), ids::make_stable_id("track", ids::fingerprint_track("unknown", 1, 2, "Loose")));
  EXPECT_EQ(*db_.query_one<std::string>("SELECT value FROM library_meta WHERE key = 'stable_ids_backfilled'"), "1");
}

TEST_F(StableIdUpkeepTest, backfill_yields_to_a_scan_of_another_caller_but_not_to_the_scan_that_asked) {
  run("DELETE FROM stable_ids");
  run("DELETE FROM library_meta WHERE key = 'stable_ids_backfilled'");
  add_album(10, "First");
  core().scan_activity.slot_held.store(true);
  ASSERT_TRUE(run_stable_id_backfill_incremental(db_, BackfillCaller::other(core().scan_activity), user_).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM stable_ids"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM library_meta WHERE key = 'stable_ids_backfilled'"), 0);
  ASSERT_TRUE(refresh_stable_id_mappings(db_, BackfillCaller::scan_slot_holder(), user_).ok());
  EXPECT_EQ(id_of("album", 10), album_id_text("First"));
}

TEST_F(StableIdUpkeepTest, backfill_of_many_albums_runs_in_chunks_to_the_end) {
  run("DELETE FROM stable_ids");
  run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500) "
      "INSERT INTO albums(id, title, sort_title, album_artist_id, created_at, updated_at) SELECT 1000 + i, 'A' || i, 'A' || i, 1, 'x', 'x' FROM n");
  ASSERT_TRUE(run_stable_id_backfill_incremental(db_, BackfillCaller::other(core().scan_activity), user_).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM stable_ids WHERE entity_type = 'album'"), 2500);
}

// Rows are written out of row order to spare pages; of two alike the earlier row still wins, in
// one chunk or across two (rows 2000 and 2001 are alike and fall into different chunks).
TEST_F(StableIdUpkeepTest, backfill_over_many_chunks_gives_an_id_to_the_earlier_of_two_alike_albums) {
  run("DELETE FROM stable_ids");
  run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500) "
      "INSERT INTO albums(id, title, sort_title, album_artist_id, created_at, updated_at) "
      "SELECT i, 'A' || (i / 2), 'A' || (i / 2), 1, 'x', 'x' FROM n");
  ASSERT_TRUE(run_stable_id_backfill_incremental(db_, BackfillCaller::other(core().scan_activity), user_).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM stable_ids WHERE entity_type = 'album'"),
            count("SELECT COUNT(DISTINCT title) FROM albums"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM stable_ids s JOIN albums a ON a.id = s.row_id WHERE s.entity_type = 'album' "
                  "AND a.id <> (SELECT MIN(id) FROM albums b WHERE b.title = a.title)"),
            0);
  EXPECT_EQ(id_of("album", 2000), album_id_text("A1000", std::nullopt));
  EXPECT_EQ(id_of("album", 2001), std::nullopt);
}

// The backfill widens the page cache and the automatic checkpoint of the connection it is
// handed; the caller gets its own settings back, including a disabled checkpoint.
TEST_F(StableIdUpkeepTest, backfill_hands_the_connection_back_with_its_own_cache_and_checkpoint) {
  struct Settings {
    std::int64_t cache_size, autocheckpoint;
  };
  for (const Settings kept : {Settings{-100, 200}, Settings{50, 1000}, Settings{-65536, 0}}) {
    run("DELETE FROM stable_ids");
    add_album(2000 + kept.autocheckpoint, "Settings " + std::to_string(kept.cache_size));
    run("PRAGMA cache_size = " + std::to_string(kept.cache_size));
    run("PRAGMA wal_autocheckpoint = " + std::to_string(kept.autocheckpoint));
    ASSERT_TRUE(run_stable_id_backfill_incremental(db_, BackfillCaller::other(core().scan_activity), user_).ok());
    EXPECT_EQ(count("PRAGMA cache_size"), kept.cache_size);
    EXPECT_EQ(count("PRAGMA wal_autocheckpoint"), kept.autocheckpoint);
    EXPECT_EQ(count("SELECT COUNT(*) FROM stable_ids WHERE entity_type = 'album'"), count("SELECT COUNT(*) FROM albums"));
  }
}

TEST_F(StableIdUpkeepTest, merged_album_ids_resolve_to_the_survivor_along_a_chain_of_merges) {
  EXPECT_EQ(*repoint_merged_album_stable_ids({}), 0);
  add_album(10, "A");
  add_album(11, "B");
  add_album(12, "C");
  run("DELETE FROM stable_ids");
  ASSERT_TRUE(run_stable_id_backfill_incremental(db_, BackfillCaller::other(core().scan_activity), user_).ok());
  const std::string a = album_id_text("A"), b = album_id_text("B"), c = album_id_text("C");
  const std::int64_t before = *catalog_version(db_);

  auto first = repoint_merged_album_stable_ids({{a, b}});
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_GT(*first, before);
  EXPECT_EQ(*first, *catalog_version(db_));
  run("DELETE FROM albums WHERE id = 10");
  EXPECT_EQ(resolve("album", a), 11);

  auto second = repoint_merged_album_stable_ids({{b, c}});
  ASSERT_TRUE(second.ok());
  run("DELETE FROM albums WHERE id = 11");
  EXPECT_EQ(resolve("album", b), 12);
  EXPECT_EQ(resolve("album", a), 12);
  EXPECT_EQ(count("SELECT COUNT(*) FROM catalog_changes WHERE op = 'delete' AND stable_id = '" + a + "'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM catalog_changes WHERE op = 'delete' AND stable_id = '" + b + "'"), 1);
  EXPECT_FALSE(id_of("album", 10));
}

TEST_F(StableIdUpkeepTest, merged_track_ids_follow_the_survivor_and_a_row_without_id_writes_nothing) {
  add_album(10, "A");
  add_track(100, 10, "Song", 1);
  add_track(101, 10, "Song again", 2);
  add_track(102, 10, "Song thrice", 3);
  run("DELETE FROM stable_ids");
  ASSERT_TRUE(run_stable_id_backfill_incremental(db_, BackfillCaller::other(core().scan_activity), user_).ok());
  const std::string first = *id_of("track", 100), second = *id_of("track", 101);
  run("DELETE FROM stable_ids WHERE entity_type = 'track' AND row_id = 102");
  const std::int64_t before = *catalog_version(db_);
  ASSERT_TRUE(repoint_merged_track_stable_ids(core(), {{102, 100}}).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_id_map"), 0);
  EXPECT_EQ(*catalog_version(db_), before + 1);

  // A catalogue being rebuilt is not written: the file is about to be replaced.
  core().wipe_rebuild_active.store(true);
  auto refused = repoint_merged_track_stable_ids(core(), {{100, 101}});
  core().wipe_rebuild_active.store(false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, kRebuildingError);
  EXPECT_EQ(first, *id_of("track", 100));
  EXPECT_EQ(*catalog_version(db_), before + 1);

  ASSERT_TRUE(repoint_merged_track_stable_ids(core(), {{100, 101}}).ok());
  EXPECT_EQ(resolve("track", first), 101);
  EXPECT_FALSE(id_of("track", 100));
  EXPECT_EQ(second, *id_of("track", 101));
}

TEST_F(StableIdUpkeepTest, reconcile_moves_a_stale_id_to_the_recreated_row_or_drops_it) {
  add_album(10, "Kept");
  add_album(20, "Gone");
  add_album(30, "Edited");
  run("DELETE FROM stable_ids");
  ASSERT_TRUE(run_stable_id_backfill_incremental(db_, BackfillCaller::other(core().scan_activity), user_).ok());
  const std::string kept = album_id_text("Kept"), gone = album_id_text("Gone"), edited = album_id_text("Edited");

  EXPECT_FALSE(*reconcile_stable_id_by_stable_id(core(), "local:album:ffffffffffffffff"));
  run("UPDATE albums SET title = 'Renamed' WHERE id = 30");
  EXPECT_FALSE(*reconcile_stable_id_by_stable_id(core(), edited));  // its row still exists

  run("DELETE FROM albums WHERE id = 10");
  add_album(11, "Kept");
  // While the catalogue is rebuilt the stale id is left as it is: the file is about to be replaced.
  core().wipe_rebuild_active.store(true);
  auto refused = reconcile_stable_id_by_stable_id(core(), kept);
  core().wipe_rebuild_active.store(false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, kRebuildingError);
  EXPECT_EQ(*db_.query_one<std::int64_t>("SELECT row_id FROM stable_ids WHERE stable_id = ?1", kept), 10);
  auto moved = reconcile_stable_id_by_stable_id(core(), kept);
  ASSERT_TRUE(moved.ok()) << moved.error().message;
  EXPECT_TRUE(*moved);
  EXPECT_EQ(resolve("album", kept), 11);

  run("DELETE FROM albums WHERE id = 20");
  EXPECT_TRUE(*reconcile_stable_id_by_stable_id(core(), gone));
  EXPECT_EQ(resolve("album", gone), std::nullopt);

  // A row test that cannot be asked is answered with the edit commands' own text.
  run("ALTER TABLE albums RENAME TO albums_away");
  auto unasked = reconcile_stable_id_by_stable_id(core(), kept);
  run("ALTER TABLE albums_away RENAME TO albums");
  ASSERT_FALSE(unasked.ok());
  EXPECT_TRUE(unasked.error().message.starts_with("entity existence check failed: ")) << unasked.error().message;
}

TEST_F(StableIdUpkeepTest, identity_repair_finish_moves_the_version_once_and_tells_readers_what_moved) {
  add_album(10, "A");
  add_album(11, "B");
  run("DELETE FROM stable_ids");
  ASSERT_TRUE(run_stable_id_backfill_incremental(db_, BackfillCaller::other(core().scan_activity), user_).ok());
  const std::string a = album_id_text("A"), b = album_id_text("B");
  local::scanner::dedupe::AlbumDedupeRepairReport none;
  ASSERT_TRUE(album_identity_repair::finish_album_identity_repair(core(), "test", none).ok());
  const std::int64_t before = *catalog_version(db_);

  local::scanner::dedupe::AlbumDedupeRepairReport rekeyed;
  rekeyed.rows_rekeyed = 3;
  (void)album_identity_repair::finish_album_identity_repair(core(), "test", rekeyed);
  EXPECT_EQ(*catalog_version(db_), before + 1);

  local::scanner::dedupe::AlbumDedupeRepairReport merged;
  merged.albums_merged = 1;
  merged.stable_id_repoints = {{a, b}};
  (void)album_identity_repair::finish_album_identity_repair(core(),
                                                           album_identity_repair::kPostScanAlbumDedupe, merged);
  const std::int64_t after = *catalog_version(db_);
  const std::int64_t merged_delete = *db_.query_one<std::int64_t>("SELECT MAX(version) FROM catalog_changes");
  EXPECT_EQ(merged_delete, before + 2) << "the repoint logs the merged album's delete above the version";
  EXPECT_EQ(after, merged_delete + 1) << "the repoint moves the version past it once, and nothing moves it again";
  EXPECT_EQ(resolve("album", a), 11);

  const auto payloads = sink().payloads_of("local-core:catalog-changed");
  ASSERT_FALSE(payloads.empty());
  const auto last = nlohmann::json::parse(payloads.back());
  EXPECT_EQ(last["reason"], "post_scan_album_dedupe");
  EXPECT_EQ(last["catalogVersion"], after);
  EXPECT_EQ(last["albumIds"], nlohmann::json::array({a}));
  EXPECT_EQ(last["repointedTo"], nlohmann::json::array({{{"from", a}, {"to", b}}}));
}

TEST_F(StableIdUpkeepTest, post_scan_dedupe_finishes_a_repair_that_only_rekeyed_rows_and_skips_one_that_did_nothing) {
  add_album(10, "A");
  add_track(1, 10, "One", 1);
  // Each finished repair tells the catalogue's change with its reason and counts.
  const auto finishes = [this] {
    std::vector<nlohmann::json> told;
    for (const auto& payload : sink().payloads_of("local-core:catalog-changed")) {
      auto change = nlohmann::json::parse(payload);
      if (change.value("reason", "") == album_identity_repair::kPostScanAlbumDedupe) told.push_back(std::move(change));
    }
    return told;
  };
  auto engine = local_core_adapter::local_core(core());
  ASSERT_TRUE(engine.ok()) << engine.error().message;

  std::uint32_t albums_merged = 7;
  startup_windows_album_rekey::run_post_scan_album_dedupe(core(), **engine, albums_merged);
  const auto first = finishes();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["rows_rekeyed"], 1);
  EXPECT_EQ(first[0]["albums_merged"], 0);
  EXPECT_EQ(albums_merged, 0u);

  startup_windows_album_rekey::run_post_scan_album_dedupe(core(), **engine, albums_merged);
  EXPECT_EQ(finishes().size(), 1u) << "the keys are settled: nothing to finish";
}

}  // namespace
}  // namespace corvane::local_library::commands
