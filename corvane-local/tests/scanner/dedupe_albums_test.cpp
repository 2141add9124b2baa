#include <gtest/gtest.h>

#include <map>

#include "support/catalogue_fixture.hpp"
#include "corvane-local/identity/identity.hpp"
#include "corvane-local/scanner/compilations_repair.hpp"
#include "corvane-local/scanner/dedupe.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::local::scanner::dedupe {
namespace {

using testing::CatalogueTest;
using testing::id_text;
using testing::TrackFields;

class DuplicateAlbumRepairTest : public CatalogueTest {
 protected:
  std::int64_t mixed_album(bool user_edited_dsd = false) {
    const auto artist_id = artist("Quiet Hours");
    const auto album_id = album("Night Songs", artist_id);
    art_ = artwork("folder");
    run("UPDATE albums SET artwork_id = " + id_text(art_) + ", cover_art_thumb_hash = 'thumb' WHERE id = " +
        id_text(album_id));
    for (int i = 1; i <= 8; ++i) track(album_id, {.disc = 1, .number = i});
    for (int i = 1; i <= 4; ++i) {
      track(album_id, {.disc = 1, .number = 8 + i, .is_dsd = true, .user_edited = user_edited_dsd && i == 1});
    }
    return album_id;
  }
  std::int64_t art_ = 0;
};

TEST_F(DuplicateAlbumRepairTest, MixedAlbumSplitsItsDsdTracksIntoAnAlbumOfTheirOwn) {
  const auto album_id = mixed_album();
  testing::EventRecorder events;
  auto report = repair_duplicate_albums(library());
  ASSERT_TRUE(report.ok()) << report.error().message;
  EXPECT_EQ(events.count("[library] split mixed pcm/dsd albums n=1"), 1u);

  const auto dsd_album = count("SELECT id FROM albums WHERE id != " + id_text(album_id));
  EXPECT_EQ(count("SELECT track_count FROM albums WHERE id = " + id_text(album_id)), 8);
  EXPECT_EQ(count("SELECT track_count FROM albums WHERE id = " + id_text(dsd_album)), 4);
  EXPECT_EQ(scalar("SELECT title || '|' || album_artist_id || '|' || artwork_id || '|' || "
                   "cover_art_thumb_hash FROM albums WHERE id = " + id_text(dsd_album)),
            scalar("SELECT title || '|' || album_artist_id || '|' || artwork_id || '|' || "
                   "cover_art_thumb_hash FROM albums WHERE id = " + id_text(album_id)));
  const std::string key = scalar("SELECT identity_key FROM albums WHERE id = " + id_text(dsd_album));
  EXPECT_NE(key.find(std::string(identity::kKeySeparator) + "dsd" + std::string(identity::kKeySeparator)),
            std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(*) FROM album_artists WHERE album_id = " + id_text(dsd_album)), 1);
}

TEST_F(DuplicateAlbumRepairTest, DsdTracksJoinAnAlbumThatAlreadyHasTheDsdKey) {
  const auto album_id = mixed_album();
  std::string key;
  {
    DbConnectionGuard db = library().connection();
    auto token = identity::load_album_folder_token(*db, album_id);
    ASSERT_TRUE(token.ok());
    key = identity::canonical_album_identity_key(
        "Night Songs", *db->query_one<std::int64_t>("SELECT album_artist_id FROM albums"), 1, true, *token);
  }
  const auto existing = album("Night Songs [DSD]");
  {
    DbConnectionGuard db = library().connection();
    ASSERT_TRUE(db->execute("UPDATE albums SET identity_key = ?2 WHERE id = ?1", existing, key).ok());
    auto moved = split_mixed_media_album(*db, album_id, "now");
    ASSERT_TRUE(moved.ok()) << moved.error().message;
    EXPECT_TRUE(*moved);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM albums"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks WHERE album_id = " + id_text(existing)), 4);
}

TEST_F(DuplicateAlbumRepairTest, UserEditedDsdTrackKeepsTheAlbumMixedAndItSplitsEveryRun) {
  const auto album_id = mixed_album(/*user_edited_dsd=*/true);
  for (int run_number = 0; run_number < 2; ++run_number) {
    DbConnectionGuard db = library().connection();
    auto moved = split_mixed_media_album(*db, album_id, "now");
    ASSERT_TRUE(moved.ok()) << moved.error().message;
    EXPECT_TRUE(*moved);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks WHERE album_id = " + id_text(album_id) + " AND is_dsd = 1"), 1);
  DbConnectionGuard db = library().connection();
  EXPECT_EQ(*find_mixed_media_album_ids(*db), std::vector<std::int64_t>{album_id});
  EXPECT_FALSE(*split_mixed_media_album(*db, 9999, "now"));
}

TEST_F(DuplicateAlbumRepairTest, AlbumScoresWeighTracksArtworkCoverAndCapital) {
  struct Case {
    std::string title;
    std::int64_t tracks;
    bool art;
    std::optional<std::string> url;
    std::int64_t expected;
  };
  const std::vector<Case> cases = {
      {"\xc3\x89lan", 3, true, "http://c", 38},
      {"9 Songs", 3, true, "http://c", 37},
      {"quiet", 0, false, std::nullopt, 0},
      {"Quiet", 0, false, "   ", 1},
      {"\xc3\xa9lan", 1, false, std::nullopt, 10},
  };
  for (const auto& c : cases) {
    const auto id = album(c.title);
    DbConnectionGuard db = library().connection();
    std::optional<std::int64_t> art;
    if (c.art) {
      ASSERT_TRUE(db->execute("INSERT INTO artwork(source, mime_type, file_path, hash) VALUES "
                              "('folder', 'image/jpeg', 'x', ?1)", c.title).ok());
      art = db->last_insert_rowid();
    }
    ASSERT_TRUE(db->execute("UPDATE albums SET track_count = ?2, artwork_id = ?3, cover_art_url = ?4 "
                            "WHERE id = ?1", id, c.tracks, art, c.url).ok());
    EXPECT_EQ(*album_score(*db, id), c.expected) << c.title;
  }
  DbConnectionGuard db = library().connection();
  EXPECT_FALSE(album_score(*db, 9999).ok());
}

TEST_F(DuplicateAlbumRepairTest, FoldTakesArtworkOnlyIntoAKeeperWithoutAndLeavesUserEditedTracks) {
  const auto keeper_art = artwork("folder");
  const auto folded_art = artwork("embedded");
  const auto keeper_with_art = album("K1");
  const auto keeper_bare = album("K2");
  const auto folded = album("F");
  run("UPDATE albums SET artwork_id = " + id_text(keeper_art) + " WHERE id = " + id_text(keeper_with_art));
  run("UPDATE albums SET cover_art_url = 'mine' WHERE id = " + id_text(keeper_bare));
  run("UPDATE albums SET artwork_id = " + id_text(folded_art) +
      ", cover_art_thumb_hash = 'th', cover_art_url = 'theirs' WHERE id = " + id_text(folded));
  const auto edited = track(folded, {.user_edited = true});
  const auto moved = track(folded);

  DbConnectionGuard db = library().connection();
  ASSERT_TRUE(merge_album_into_keeper(*db, folded, keeper_with_art, "now").ok());
  EXPECT_EQ(*db->query_one<std::optional<std::string>>(
                "SELECT cover_art_url FROM albums WHERE id = ?1", keeper_with_art),
            std::nullopt);
  EXPECT_EQ(*db->query_one<std::int64_t>("SELECT album_id FROM tracks WHERE id = ?1", moved), keeper_with_art);
  EXPECT_EQ(*db->query_one<std::int64_t>("SELECT album_id FROM tracks WHERE id = ?1", edited), folded);

  ASSERT_TRUE(merge_album_into_keeper(*db, folded, keeper_bare, "now").ok());
  EXPECT_EQ(*db->query_one<std::string>(
                "SELECT artwork_id || '|' || cover_art_thumb_hash || '|' || cover_art_url FROM albums "
                "WHERE id = ?1", keeper_bare),
            id_text(folded_art) + "|th|mine");
}

TEST_F(DuplicateAlbumRepairTest, FoldLeavesTheKeeperCreditedToItsOwnAlbumArtistOnly) {
  // A piece of a compilation filed under one of its performers, folded back into the compilation.
  const auto keeper = album("Album 2", artist("Various Artists"));
  const auto folded = album("Album 2", artist("Singer 28"));
  track(folded);
  DbConnectionGuard db = library().connection();
  ASSERT_TRUE(merge_album_into_keeper(*db, folded, keeper, "now").ok());
  EXPECT_EQ(*db->query_one<std::string>(
                "SELECT group_concat(ar.name, ',') FROM album_artists aa JOIN artists ar ON ar.id = aa.artist_id "
                "WHERE aa.album_id = ?1",
                keeper),
            "Various Artists");
}

TEST_F(DuplicateAlbumRepairTest, StableIdsReadAbsentWithoutTheirTable) {
  const auto id = album("A");
  DbConnectionGuard db = library().connection();
  ASSERT_TRUE(db->exec("DROP TABLE IF EXISTS stable_ids").ok());
  EXPECT_EQ(*stable_id_for_album_row(*db, id), std::nullopt);
  EXPECT_TRUE(delete_album_stable_id(*db, id).ok());
  ASSERT_TRUE(db->exec("CREATE TABLE stable_ids (stable_id TEXT PRIMARY KEY, entity_type TEXT, row_id "
                       "INTEGER, fingerprint TEXT, created_at INTEGER)").ok());
  ASSERT_TRUE(db->execute("INSERT INTO stable_ids VALUES ('s1', 'album', ?1, 'f', 0)", id).ok());
  EXPECT_EQ(*stable_id_for_album_row(*db, id), std::optional<std::string>("s1"));
  ASSERT_TRUE(delete_album_stable_id(*db, id).ok());
  EXPECT_EQ(*stable_id_for_album_row(*db, id), std::nullopt);
}

TEST_F(DuplicateAlbumRepairTest, SameKeyGroupsMergeIntoTheBestScoredKeeperUnlessMultiDisc) {
  run("DROP TABLE IF EXISTS stable_ids");
  run("CREATE TABLE stable_ids (stable_id TEXT PRIMARY KEY, entity_type TEXT, row_id INTEGER, "
      "fingerprint TEXT, created_at INTEGER)");
  const auto first = album("Same");
  const auto second = album("Same");
  const auto sticky = album("Same");
  track(first);
  track(second);
  const auto kept_track = track(sticky, {.user_edited = true});
  (void)kept_track;
  run("UPDATE albums SET identity_key = 'k', track_count = 1");
  const auto disc_a = album("Two Discs");
  const auto disc_b = album("Two Discs");
  run("UPDATE albums SET identity_key = 'd', disc_count = 2 WHERE id = " + id_text(disc_a));
  run("UPDATE albums SET identity_key = 'd' WHERE id = " + id_text(disc_b));
  run("INSERT INTO stable_ids VALUES ('s-first', 'album', " + id_text(first) + ", 'f', 0), ('s-second', "
      "'album', " + id_text(second) + ", 'f', 0), ('s-sticky', 'album', " + id_text(sticky) + ", 'f', 0)");
  run("INSERT INTO scan_jobs(file_path, job_type, status) VALUES ('enrich:album:" + id_text(second) +
      "', 'enrich_album', 'pending')");

  DbConnectionGuard db = library().connection();
  auto outcome = merge_duplicate_identity_groups(*db, "now");
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_EQ(outcome->albums_merged, 1u);
  ASSERT_EQ(outcome->stable_id_repoints.size(), 1u);
  EXPECT_EQ(outcome->stable_id_repoints[0], std::make_pair(std::string("s-second"), std::string("s-first")));
  EXPECT_EQ(*db->query_one<std::int64_t>("SELECT COUNT(*) FROM albums WHERE id = ?1", sticky), 1);
  EXPECT_EQ(*db->query_one<std::int64_t>("SELECT COUNT(*) FROM albums WHERE identity_key = 'd'"), 2);
  EXPECT_EQ(*db->query_one<std::int64_t>("SELECT track_count FROM albums WHERE id = ?1", first), 2);
  EXPECT_EQ(*db->query_one<std::int64_t>(
                "SELECT COUNT(*) FROM scan_jobs WHERE file_path = 'enrich:album:" + id_text(second) + "'"),
            0);
  EXPECT_EQ(*db->query_one<std::int64_t>(
                "SELECT COUNT(*) FROM scan_jobs WHERE file_path = 'enrich:album:" + id_text(first) + "'"),
            1);
}

// Re-keying commits many albums to a transaction: a run refused part-way keeps the batches
// before the refusal, leaves the refused batch as it was, and the next run finishes the rest.
TEST_F(DuplicateAlbumRepairTest, ReKeyRefusedPartWayKeepsEarlierBatchesAndIsFinishedByTheNextRun) {
  run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) "
      "INSERT INTO albums(title, sort_title, identity_key, created_at, updated_at) "
      "SELECT 'Album ' || i, 'Album ' || i, 'stale-' || i, 'x', 'x' FROM n");
  const auto first = count("SELECT MIN(id) FROM albums");
  const auto refused = first + 710;
  run("CREATE TRIGGER refuse_rekey BEFORE UPDATE OF identity_key ON albums WHEN old.id = " +
      id_text(refused) + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const std::string stale_sql = "SELECT COUNT(*) FROM albums WHERE identity_key LIKE 'stale-%'";
  EXPECT_FALSE(repair_duplicate_albums(library()).ok());
  run("DROP TRIGGER refuse_rekey");

  const std::string key_of = "SELECT identity_key FROM albums WHERE id = ";
  EXPECT_NE(scalar(key_of + id_text(first)).rfind("stale-", 0), 0u);
  EXPECT_EQ(scalar(key_of + id_text(refused - 1)).rfind("stale-", 0), 0u);
  const auto left = count(stale_sql);
  EXPECT_GT(left, 0);
  EXPECT_LT(left, 1200);

  auto finished = repair_duplicate_albums(library());
  ASSERT_TRUE(finished.ok()) << finished.error().message;
  EXPECT_EQ(finished->rows_rekeyed, static_cast<std::uint32_t>(left));
  EXPECT_EQ(count(stale_sql), 0);
  EXPECT_EQ(repair_duplicate_albums(library())->rows_rekeyed, 0u);
}

// Same-key groups are merged many to a transaction: a group refused part-way leaves its batch
// unmerged (no album lost its tracks without being folded) and the next run merges them all.
TEST_F(DuplicateAlbumRepairTest, SameKeyMergeRefusedPartWayLeavesItsBatchWholeAndIsFinishedNextRun) {
  // "Twice 99" is the last group in key order.
  std::int64_t last_member = 0;
  for (int i = 0; i < 120; ++i) {
    const std::string title = "Twice " + std::to_string(i);
    track(album(title));
    const auto member = album(title);
    track(member);
    if (i == 99) last_member = member;
  }
  run("UPDATE albums SET identity_key = title, track_count = 1");
  run("CREATE TRIGGER refuse_fold BEFORE DELETE ON albums WHEN old.id = " + id_text(last_member) +
      " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  {
    DbConnectionGuard db = library().connection();
    EXPECT_FALSE(merge_duplicate_identity_groups(*db, "now").ok());
  }
  run("DROP TRIGGER refuse_fold");
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks WHERE album_id = " + id_text(last_member)), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM albums a WHERE NOT EXISTS "
                  "(SELECT 1 FROM tracks t WHERE t.album_id = a.id)"), 0);
  EXPECT_LT(count("SELECT COUNT(*) FROM albums"), 240);

  DbConnectionGuard db = library().connection();
  auto merged = merge_duplicate_identity_groups(*db, "now");
  ASSERT_TRUE(merged.ok()) << merged.error().message;
  EXPECT_EQ(*db->query_one<std::int64_t>("SELECT COUNT(*) FROM albums"), 120);
  EXPECT_EQ(*db->query_one<std::int64_t>("SELECT MIN(track_count) FROM albums"), 2);
  EXPECT_EQ(merge_duplicate_identity_groups(*db, "now")->albums_merged, 0u);
}

// The catalogue's rows as text, times as "kept" (the fixture's 'x') or "written".
std::string dump_rows(sqlite::Database& db, const std::string& sql_text) {
  auto statement = db.prepare(sql_text);
  EXPECT_TRUE(statement.ok());
  if (!statement) return {};
  std::string text;
  while (*statement->step()) {
    for (int column = 0; column < statement->column_count(); ++column) {
      const std::string name = statement->column_name(column);
      std::string value = statement->is_null(column) ? "NULL" : statement->get_text(column);
      if (name.ends_with("_at") && !statement->is_null(column)) value = value == "x" ? "kept" : "written";
      text += name + "=" + value + " ";
    }
    text += "\n";
  }
  return text;
}

std::string dump_catalogue(sqlite::Database& db) {
  return dump_rows(db, "SELECT * FROM albums ORDER BY id") +
         dump_rows(db, "SELECT id, album_id, updated_at FROM tracks ORDER BY id") +
         dump_rows(db, "SELECT * FROM album_artists ORDER BY album_id, artist_id, role");
}

// The pass reads each batch's albums in a few queries and writes only what changes; what it
// stores must be what re-keying album by album stores.
TEST_F(DuplicateAlbumRepairTest, RepairStoresWhatReKeyingAlbumByAlbumStores) {
  struct Track {
    std::string path;
    std::optional<std::int64_t> year{};
    std::optional<std::string> original_date{};
    bool is_dsd = false;
    std::string status = "present";
  };
  struct Case {
    std::string name;
    std::optional<std::string> key;  // NULL, stale, or (with "right") the key already right
    bool edited;
    std::optional<std::string> date;
    std::optional<std::string> release_date;
    std::optional<std::int64_t> stored_year;
    std::vector<Track> tracks;
    std::optional<std::int64_t> expected_year;
  };
  const std::string sep(identity::kKeySeparator);
  const std::vector<Case> cases = {
      {"most common year", std::nullopt, false, {}, {}, 1990,
       {{"/m/common/1.flac", 2001}, {"/m/common/2.flac", 2003}, {"/m/common/3.flac", 2001}}, 2001},
      {"latest of a tie", "right", false, {}, {}, 2003, {{"/m/tie/1.flac", 2001}, {"/m/tie/2.flac", 2003}}, 2003},
      {"edited", "stale", true, {}, {}, std::nullopt, {{"/m/edited/1.flac", 1999}}, std::nullopt},
      {"album date first", "stale", false, "1987-03-01", {}, std::nullopt, {{"/m/dated/1.flac", 2000}}, 1987},
      {"release date next", std::nullopt, false, "unknown", "1975", std::nullopt, {{"/m/rel/1.flac", 2000}}, 1975},
      {"original date", std::nullopt, false, {}, {}, std::nullopt,
       {{"/m/orig/1.flac", std::nullopt, "1968-10-01"}, {"/m/orig/2.flac", 0, "1950"}}, 1968},
      {"dsd only", "stale", false, {}, {}, std::nullopt, {{"/m/dsd/1.dsf", {}, {}, true}}, std::nullopt},
      {"missing dsd track", std::nullopt, false, {}, {}, std::nullopt,
       {{"/m/pcm/1.flac", 2010}, {"/m/pcm/2.dsf", 1900, {}, true, "missing"}}, 2010},
      {"disc folders, first path", "stale", false, {}, {}, std::nullopt,
       {{"/m/box/CD2/1.flac"}, {"/m/box/CD1/1.flac"}, {"/m/Z/1.flac"}, {"/m/a/1.flac"}, {"   "}}, std::nullopt},
      {"no tracks", "stale", false, {}, {}, 2000, {}, std::nullopt},
      {"mixed", std::nullopt, false, {}, {}, std::nullopt,
       {{"/m/mixed/1.flac", 2004}, {"/m/mixed/2.dsf", 2004, {}, true}}, 2004},
      {"twin", "stale-1", false, {}, {}, std::nullopt, {{"/m/twin/1.flac", 2020}}, 2020},
      {"twin", "stale-2", false, {}, {}, std::nullopt, {{"/m/twin/2.flac", 2020}}, 2020},
  };
  std::vector<std::int64_t> ids;
  for (const auto& c : cases) {
    const auto id = album(c.name);
    ids.push_back(id);
    std::optional<std::string> key = c.key;
    if (key == "right") key = identity::canonical_album_identity_key(c.name, std::nullopt, 1, false, "/m/tie");
    DbConnectionGuard db = library().connection();
    ASSERT_TRUE(db->execute("UPDATE albums SET identity_key = ?2, user_edited = ?3, date = ?4, release_date = ?5, "
                            "year = ?6 WHERE id = ?1",
                            id, key, c.edited ? 1 : 0, c.date, c.release_date, c.stored_year)
                    .ok());
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    for (const auto& t : cases[i].tracks) {
      const auto track_id = track(ids[i], {.is_dsd = t.is_dsd, .status = t.status}, t.path);
      DbConnectionGuard db = library().connection();
      ASSERT_TRUE(db->execute("UPDATE tracks SET year = ?2, original_date = ?3 WHERE id = ?1", track_id, t.year,
                              t.original_date)
                      .ok());
    }
  }

  // Album by album, as the pass did, inside a savepoint that is then rolled back.
  std::string expected;
  {
    DbConnectionGuard db = library().connection();
    ASSERT_TRUE(db->exec("SAVEPOINT by_album").ok());
    auto mixed = find_mixed_media_album_ids(*db);
    ASSERT_TRUE(mixed.ok());
    ASSERT_EQ(mixed->size(), 1u);
    for (std::int64_t id : *mixed) ASSERT_TRUE(split_mixed_media_album(*db, id, "now").ok());
    auto rows = query_album_identity_backfill_rows(*db);
    ASSERT_TRUE(rows.ok());
    for (const auto& row : *rows) {
      ASSERT_TRUE(apply_album_identity_backfill_row(*db, row.album_id, row.title, row.album_artist_id,
                                                    row.max_present_disc, "now")
                      .ok());
    }
    ASSERT_TRUE(merge_duplicate_identity_groups(*db, "now").ok());
    expected = dump_catalogue(*db);
    ASSERT_TRUE(db->exec("ROLLBACK TO by_album; RELEASE by_album").ok());
  }

  auto report = repair_duplicate_albums(library());
  ASSERT_TRUE(report.ok()) << report.error().message;
  EXPECT_EQ(report->albums_merged, 1u) << "the twins";
  {
    DbConnectionGuard db = library().connection();
    EXPECT_EQ(dump_catalogue(*db), expected);
  }
  for (std::size_t i = 0; i + 1 < cases.size(); ++i) {
    EXPECT_EQ(nullable("SELECT year FROM albums WHERE id = " + id_text(ids[i])), cases[i].expected_year)
        << cases[i].name;
  }
  const std::string key_of = "SELECT identity_key FROM albums WHERE id = ";
  EXPECT_TRUE(scalar(key_of + id_text(ids[6])).ends_with(sep + "dsd" + sep + "/m/dsd"));
  EXPECT_TRUE(scalar(key_of + id_text(ids[7])).ends_with(sep + "pcm" + sep + "/m/pcm"));
  EXPECT_TRUE(scalar(key_of + id_text(ids[8])).ends_with(sep + "/m/Z")) << "bytewise first path";
  EXPECT_EQ(count("SELECT COUNT(*) FROM albums WHERE updated_at = 'x'"), 4)
      << "the tie, edited, dsd only and the disc folders, which have no year either way";

  // Settled: a second run changes nothing.
  auto again = repair_duplicate_albums(library());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->rows_rekeyed, 0u);
  DbConnectionGuard db = library().connection();
  EXPECT_EQ(dump_catalogue(*db), expected);
}

// Every column of the albums, tracks and album credits.
std::string dump_every_column(sqlite::Database& db) {
  return dump_rows(db, "SELECT * FROM albums ORDER BY id") + dump_rows(db, "SELECT * FROM tracks ORDER BY id") +
         dump_rows(db, "SELECT * FROM album_artists ORDER BY album_id, artist_id, role");
}

// The dedupe as it runs album by album, on the write connection `db`.
void dedupe_album_by_album(sqlite::Database& db) {
  auto mixed = find_mixed_media_album_ids(db);
  ASSERT_TRUE(mixed.ok());
  for (std::int64_t id : *mixed) ASSERT_TRUE(split_mixed_media_album(db, id, "now").ok());
  auto rows = query_album_identity_backfill_rows(db);
  ASSERT_TRUE(rows.ok());
  for (const auto& row : *rows) {
    ASSERT_TRUE(apply_album_identity_backfill_row(db, row.album_id, row.title, row.album_artist_id,
                                                  row.max_present_disc, "now")
                    .ok());
  }
  ASSERT_TRUE(merge_duplicate_identity_groups(db, "now").ok());
}

// A compilation's surviving album gets another artist and folder from the merge: the key the
// merge stores with its counts is the one the dedupe works out, so that the dedupe after it
// writes no key, and the rows end as they did when the dedupe wrote every survivor's key.
TEST_F(DuplicateAlbumRepairTest, CompilationMergeLeavesTheDedupeNoKeyToWrite) {
  const std::vector<std::int64_t> singers = {artist("P1"), artist("P2"), artist("P3")};
  auto performed = [&](const std::string& title, std::optional<std::int64_t> album_artist, const std::string& folder,
                       int tracks, int first_disc = 1) {
    const auto id = album(title, album_artist);
    for (int i = 0; i < tracks; ++i) {
      const auto t = track(id, {.disc = first_disc + i / 2, .number = i + 1},
                           folder + "/" + std::to_string(i + 1) + ".flac");
      performer(t, singers[static_cast<std::size_t>(i) % singers.size()]);
    }
    return id;
  };
  // Split over three artists and titles: the survivor takes the later folders' tracks.
  performed("Summer Hits (Disc 1)", artist("X"), "/m/x/summer", 3);
  performed("Summer Hits (Disc 2)", artist("Y"), "/m/a/summer", 2, 2);
  performed("Summer Hits, Vol. 2", artist("Z"), "/m/z/summer", 1);
  // A Various Artists album of the title already there survives.
  performed("Road Songs", artist("Various Artists"), "/m/va/road", 1);
  performed("Road Songs", artist("W"), "/m/w/road", 3);
  // A user-edited survivor keeps its own artist.
  const auto edited = performed("Kept", artist("K"), "/m/k/kept", 4);
  run("UPDATE albums SET user_edited = 1 WHERE id = " + id_text(edited));
  performed("Kept", artist("L"), "/m/b/kept", 3);
  // A family the first fill folded whole, filed by the fill itself.
  const auto folded = performed("Folded Whole", artist("F"), "/m/f/folded", 3);
  performed("Quiet", artist("Q"), "/m/q/quiet", 2);
  // The keys as a first fill stores them.
  ASSERT_TRUE(repair_duplicate_albums(library()).ok());

  auto merge_and_file = [&](sqlite::Database& db) {
    auto merged = compilations::merge_split_compilations(db);
    ASSERT_TRUE(merged.ok()) << merged.error().message;
    EXPECT_EQ(*merged, 3u);
    ASSERT_TRUE(compilations::file_folded_compilations(db, {folded}).ok());
  };
  // As when the merge and the fill recounted without re-keying: the dedupe wrote the keys.
  std::string expected;
  {
    DbConnectionGuard db = library().connection();
    ASSERT_TRUE(db->exec("SAVEPOINT keys_by_dedupe").ok());
    std::map<std::int64_t, std::string> keys;
    auto statement = db->prepare("SELECT id, identity_key FROM albums");
    ASSERT_TRUE(statement.ok());
    while (*statement->step()) keys[statement->get_int64(0)] = statement->get_text(1);
    *statement = sqlite::Statement();
    merge_and_file(*db);
    for (const auto& [id, key] : keys) {
      ASSERT_TRUE(db->execute("UPDATE albums SET identity_key = ?2 WHERE id = ?1", id, key).ok());
    }
    dedupe_album_by_album(*db);
    expected = dump_every_column(*db);
    ASSERT_TRUE(db->exec("ROLLBACK TO keys_by_dedupe; RELEASE keys_by_dedupe").ok());
  }
  ASSERT_FALSE(HasFatalFailure());
  {
    DbConnectionGuard db = library().connection();
    merge_and_file(*db);
  }
  auto report = repair_duplicate_albums(library());
  ASSERT_TRUE(report.ok()) << report.error().message;
  EXPECT_EQ(report->rows_rekeyed, 0u);
  DbConnectionGuard db = library().connection();
  EXPECT_EQ(dump_every_column(*db), expected);
  EXPECT_EQ(count("SELECT COUNT(*) FROM albums"), 5) << "three families folded, the whole one and the quiet one";
}

TEST_F(DuplicateAlbumRepairTest, RunWithNothingToDoLogsNothing) {
  testing::EventRecorder events;
  auto report = repair_duplicate_albums(library());
  ASSERT_TRUE(report.ok()) << report.error().message;
  EXPECT_EQ(report->rows_rekeyed, 0u);
  EXPECT_EQ(report->albums_merged, 0u);
  EXPECT_TRUE(report->stable_id_repoints.empty());
  EXPECT_TRUE(events.with_message_prefix("[dedupe]").empty());
  EXPECT_TRUE(events.with_message_prefix("[library] split").empty());
}

}  // namespace
}  // namespace corvane::local::scanner::dedupe
