#include <gtest/gtest.h>

#include "support/catalogue_fixture.hpp"
#include "corvane-local/identity/identity.hpp"
#include "corvane-local/scanner/compilations_repair.hpp"

namespace corvane::local::scanner::compilations {
namespace {

using testing::CatalogueTest;
using testing::id_text;

class CompilationRepairTest : public CatalogueTest {
 protected:
  Result<std::uint32_t> merge() {
    DbConnectionGuard db = library().connection();
    return merge_split_compilations(*db);
  }
  Result<std::uint32_t> repair(const std::optional<std::vector<std::int64_t>>& scope = std::nullopt) {
    DbConnectionGuard db = library().connection();
    return repair_va_misfiled_albums_scoped(*db, scope);
  }
  std::int64_t various_count() { return count("SELECT COUNT(*) FROM artists WHERE name = 'Various Artists'"); }
  // An album of `tracks` present tracks, each performed by the next of `performers` in turn.
  std::int64_t performed_album(const std::string& title, std::optional<std::int64_t> album_artist,
                               const std::vector<std::int64_t>& performers, int tracks) {
    const auto id = album(title, album_artist);
    for (int i = 0; i < tracks; ++i) {
      const auto t = track(id, {.number = i + 1});
      if (!performers.empty()) performer(t, performers[i % performers.size()]);
    }
    run("UPDATE albums SET track_count = " + std::to_string(tracks) + " WHERE id = " + id_text(id));
    return id;
  }
};

TEST_F(CompilationRepairTest, NothingToMergeCreatesVariousArtistsOnlyWithTwoAlbums) {
  performed_album("Alone", artist("Solo"), {}, 1);
  ASSERT_EQ(*merge(), 0u);
  EXPECT_EQ(various_count(), 0);
  performed_album("Other", artist("Duo"), {}, 1);
  ASSERT_EQ(*merge(), 0u);
  EXPECT_EQ(various_count(), 1);
}

TEST_F(CompilationRepairTest, SplitFamilyBecomesOneAlbumUnderVariousArtists) {
  const std::vector<std::int64_t> singers = {artist("P1"), artist("P2"), artist("P3")};
  const auto a = performed_album("Summer Hits (Disc 1)", artist("X"), singers, 3);
  const auto b = performed_album("Summer Hits (Disc 2)", artist("Y"), singers, 2);
  const auto c = performed_album("Summer Hits, Vol. 2", artist("Z"), singers, 1);
  auto merged = merge();
  ASSERT_TRUE(merged.ok()) << merged.error().message;
  EXPECT_EQ(*merged, 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM albums"), 1);
  const auto survivor = count("SELECT id FROM albums");
  EXPECT_EQ(survivor, a);
  EXPECT_EQ(scalar("SELECT r.name FROM albums a JOIN artists r ON r.id = a.album_artist_id"), "Various Artists");
  EXPECT_EQ(count("SELECT track_count FROM albums"), 6);
  EXPECT_EQ(nullable("SELECT disc_count FROM albums"), std::nullopt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM albums WHERE id IN (" + id_text(b) + ", " + id_text(c) + ")"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_jobs WHERE file_path = 'enrich:album:" + id_text(a) + "'"), 1);
  EXPECT_EQ(*merge(), 0u);
}

// Which member of a family survives depends on the order its albums were made in (equal track
// counts: the lowest id); whichever it is, the merged album is credited to Various Artists
// alone, while a user-edited survivor keeps its own credit beside them.
TEST_F(CompilationRepairTest, TheSurvivorIsCreditedToVariousArtistsAloneWhicheverMemberCameFirst) {
  const std::vector<std::int64_t> singers = {artist("P1"), artist("P2"), artist("P3")};
  const auto x = artist("X");
  const auto y = artist("Y");
  performed_album("Party", x, singers, 3);
  performed_album("Party", y, singers, 3);
  performed_album("Dance", y, singers, 3);
  performed_album("Dance", x, singers, 3);
  const auto edited = performed_album("Picnic", x, singers, 4);
  performed_album("Picnic", y, singers, 3);
  run("UPDATE albums SET user_edited = 1 WHERE id = " + id_text(edited));
  auto merged = merge();
  ASSERT_TRUE(merged.ok()) << merged.error().message;
  EXPECT_EQ(*merged, 3u);
  const auto credits = [&](const std::string& title) {
    return scalar("SELECT group_concat(name, ',') FROM (SELECT r.name FROM album_artists aa JOIN albums a ON "
                  "a.id = aa.album_id JOIN artists r ON r.id = aa.artist_id WHERE a.title = '" + title +
                  "' ORDER BY r.name)");
  };
  EXPECT_EQ(credits("Party"), "Various Artists");
  EXPECT_EQ(credits("Dance"), "Various Artists");
  EXPECT_EQ(credits("Picnic"), "Various Artists,X");
}

// A family is merged whole or not at all: a write refused part-way leaves no album half-emptied.
TEST_F(CompilationRepairTest, FamilyWhoseMergeFailsPartWayIsLeftAsItWas) {
  const std::vector<std::int64_t> singers = {artist("P1"), artist("P2"), artist("P3")};
  const auto x = artist("X");
  const auto a = performed_album("Party", x, singers, 3);
  const auto b = performed_album("Party", artist("Y"), singers, 2);
  const auto c = performed_album("Party", artist("Z"), singers, 1);
  run("CREATE TRIGGER refuse_album_delete BEFORE DELETE ON albums WHEN old.id = " + id_text(c) +
      " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_FALSE(merge().ok());
  run("DROP TRIGGER refuse_album_delete");
  EXPECT_EQ(count("SELECT COUNT(*) FROM albums WHERE title = 'Party'"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks WHERE album_id = " + id_text(b)), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks WHERE album_id = " + id_text(c)), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM albums WHERE id = " + id_text(a) + " AND album_artist_id = " + id_text(x)), 1);

  ASSERT_EQ(*merge(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM albums WHERE title = 'Party'"), 1);
  EXPECT_EQ(count("SELECT track_count FROM albums WHERE id = " + id_text(a)), 6);
}

// Families are committed several to a transaction: every one of a library with many more than a
// transaction holds is merged and kept, and a merge refused late in the run is finished by the
// next one.
TEST_F(CompilationRepairTest, ManyFamiliesAreAllMergedAndARefusedRunIsFinishedByTheNext) {
  const auto va = artist("VA");
  const auto somebody = artist("Somebody");
  std::int64_t last_member = 0;
  for (int i = 0; i < 260; ++i) {
    const std::string title = "Tagged " + std::to_string(i);
    performed_album(title, va, {}, 1);
    last_member = performed_album(title, somebody, {}, 1);
  }
  run("CREATE TRIGGER refuse_album_delete BEFORE DELETE ON albums WHEN old.id = " + id_text(last_member) +
      " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_FALSE(merge().ok());
  run("DROP TRIGGER refuse_album_delete");
  EXPECT_GT(count("SELECT COUNT(*) FROM albums"), 260);
  auto merged = merge();
  ASSERT_TRUE(merged.ok()) << merged.error().message;
  EXPECT_GT(*merged, 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM albums"), 260);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks WHERE album_id IS NULL"), 0);
  EXPECT_EQ(*merge(), 0u);
}

TEST_F(CompilationRepairTest, FamiliesNeedTwoAlbumArtistsAndThreePerformersUnlessFiledUnderVa) {
  const std::vector<std::int64_t> two = {artist("P1"), artist("P2")};
  performed_album("Loose", std::nullopt, {artist("Q1"), artist("Q2"), artist("Q3")}, 3);
  performed_album("Loose", std::nullopt, {}, 1);
  performed_album("Pair", artist("X"), two, 2);
  performed_album("Pair", artist("Y"), two, 2);
  ASSERT_EQ(*merge(), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM albums"), 4);

  performed_album("Tagged", artist("VA"), {}, 1);
  performed_album("Tagged", artist("Somebody"), {}, 1);
  ASSERT_EQ(*merge(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM albums WHERE title = 'Tagged'"), 1);
}

// Enough families to decide that their performers are read in one pass: each kind is decided as
// a family at a time would be.
TEST_F(CompilationRepairTest, ManyFamiliesAreDecidedByTheirPresentTracksPerformers) {
  const std::vector<std::int64_t> p = {artist("P1"), artist("P2"), artist("P3"), artist("P4")};
  struct Kind {
    std::string name;
    std::vector<std::int64_t> first, second;  // performers of each album's present tracks
    bool missing_third = false;  // the second album's P3 track is missing
    bool merged;
  };
  const std::vector<Kind> kinds = {
      {"split between albums", {p[0], p[1]}, {p[2]}, false, true},
      {"two performers", {p[0], p[1]}, {p[1], p[0]}, false, false},
      {"third on a missing track", {p[0], p[1]}, {p[0]}, true, false},
      {"four on one album", {p[0], p[1], p[2], p[3]}, {p[0]}, false, true},
  };
  constexpr int kFamiliesOfEachKind = 20;
  std::vector<std::vector<std::int64_t>> family_albums(kinds.size());
  for (int i = 0; i < kFamiliesOfEachKind; ++i) {
    const std::string letters{static_cast<char>('a' + i / 26), static_cast<char>('a' + i % 26)};
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      const std::string title = "Family " + kinds[k].name + " " + letters;
      const auto first = performed_album(title, artist(title + " X"), kinds[k].first, static_cast<int>(kinds[k].first.size()));
      const auto second =
          performed_album(title, artist(title + " Y"), kinds[k].second, static_cast<int>(kinds[k].second.size()));
      if (kinds[k].missing_third) performer(track(second, {.number = 9, .status = "missing"}), p[2]);
      family_albums[k].push_back(first);
      family_albums[k].push_back(second);
    }
  }
  auto merged = merge();
  ASSERT_TRUE(merged.ok()) << merged.error().message;
  EXPECT_EQ(*merged, 2u * kFamiliesOfEachKind);
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    std::string ids;
    for (std::int64_t id : family_albums[k]) ids += (ids.empty() ? "" : ",") + id_text(id);
    EXPECT_EQ(count("SELECT COUNT(*) FROM albums WHERE id IN (" + ids + ")"),
              kinds[k].merged ? kFamiliesOfEachKind : 2 * kFamiliesOfEachKind)
        << kinds[k].name;
    EXPECT_EQ(count("SELECT COUNT(*) FROM albums a JOIN artists r ON r.id = a.album_artist_id WHERE a.id IN (" + ids +
                    ") AND r.name = 'Various Artists'"),
              kinds[k].merged ? kFamiliesOfEachKind : 0)
        << kinds[k].name;
  }
}

TEST_F(CompilationRepairTest, ExistingVariousArtistsAlbumOfTheTitleSurvivesAndUserEditsStay) {
  const auto va = artist("Various Artists");
  const auto existing = album("Party", va);
  const std::vector<std::int64_t> singers = {artist("P1"), artist("P2"), artist("P3")};
  const auto a = performed_album("Party", artist("X"), singers, 3);
  const auto b = album("Party", artist("Y"));
  track(b, {.user_edited = true});
  track(b);
  ASSERT_EQ(*merge(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM albums WHERE id = " + id_text(a)), 0);
  EXPECT_EQ(count("SELECT track_count FROM albums WHERE id = " + id_text(existing)), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks WHERE album_id = " + id_text(b)), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM album_artists WHERE album_id = " + id_text(b)), 0);
}

TEST_F(CompilationRepairTest, MergedArtworkPrefersEmbeddedPictures) {
  struct Case {
    std::optional<std::string> survivor_art;
    std::optional<std::string> member_art;
    std::string expected;  // "survivor", "member" or "none"
  };
  const std::vector<Case> cases = {
      {std::nullopt, "embedded", "member"},
      {"folder", "embedded", "member"},
      {"embedded", "folder", "survivor"},
      {"folder", std::nullopt, "survivor"},
      {std::nullopt, std::nullopt, "none"},
  };
  const auto va = artist("Various Artists");
  int serial = 0;
  for (const auto& c : cases) {
    const std::string title = "Mix " + std::to_string(++serial);
    const auto survivor = performed_album(title, va, {}, 2);
    const auto member = performed_album(title, artist("M " + title), {}, 1);
    std::optional<std::int64_t> survivor_art;
    std::optional<std::int64_t> member_art;
    if (c.survivor_art) survivor_art = artwork(*c.survivor_art);
    if (c.member_art) member_art = artwork(*c.member_art);
    // Each picture has its own thumbnail key, which must go where the picture goes.
    const auto attach = [&](std::int64_t album_id, std::int64_t art) {
      run("UPDATE albums SET artwork_id = " + id_text(art) + ", cover_art_thumb_hash = 'thumb-" + id_text(art) +
          "' WHERE id = " + id_text(album_id));
    };
    if (survivor_art) attach(survivor, *survivor_art);
    if (member_art) attach(member, *member_art);
    ASSERT_EQ(*merge(), 1u) << title;
    const auto chosen = nullable("SELECT artwork_id FROM albums WHERE id = " + id_text(survivor));
    EXPECT_EQ(count("SELECT COUNT(*) FROM albums WHERE id = " + id_text(survivor) +
                    " AND cover_art_thumb_hash IS ('thumb-' || artwork_id)"),
              1)
        << title << ": the thumbnail key does not match the survivor's picture";
    if (c.expected == "member") {
      EXPECT_EQ(chosen, member_art) << title;
    }
    if (c.expected == "survivor") {
      EXPECT_EQ(chosen, survivor_art) << title;
    }
    if (c.expected == "none") {
      EXPECT_EQ(chosen, std::nullopt) << title;
    }
  }
}

TEST_F(CompilationRepairTest, VaRepairDoesNothingWithoutTheVariousArtistsRow) {
  performed_album("Solo", artist("One"), {}, 2);
  auto repaired = repair();
  ASSERT_TRUE(repaired.ok()) << repaired.error().message;
  EXPECT_EQ(*repaired, 0u);
  EXPECT_EQ(*repair(std::vector<std::int64_t>{}), 0u);
}

TEST_F(CompilationRepairTest, SinglePerformerAlbumIsRefiledAndVaEnrichmentCleared) {
  const auto va = artist("Various Artists");
  run("UPDATE artists SET musicbrainz_id = 'mb', enrichment_attempted_at = 'x' WHERE id = " + id_text(va));
  run("INSERT INTO scan_jobs(file_path, job_type, status) VALUES ('enrich:artist:" + id_text(va) +
      "', 'enrich_artist', 'complete')");
  const auto singer = artist("Singer");
  const auto id = performed_album("Own Work", va, {singer}, 10);
  const auto before = scalar("SELECT COALESCE(identity_key, '') FROM albums WHERE id = " + id_text(id));

  auto repaired = repair();
  ASSERT_TRUE(repaired.ok()) << repaired.error().message;
  EXPECT_EQ(*repaired, 1u);
  EXPECT_EQ(count("SELECT album_artist_id FROM albums WHERE id = " + id_text(id)), singer);
  EXPECT_NE(scalar("SELECT identity_key FROM albums WHERE id = " + id_text(id)), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM album_artists WHERE album_id = " + id_text(id) +
                  " AND artist_id = " + id_text(singer) + " AND role = 'primary'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM album_artists WHERE album_id = " + id_text(id)), 1);
  EXPECT_EQ(nullable("SELECT musicbrainz_id IS NOT NULL OR enrichment_attempted_at IS NOT NULL FROM artists "
                     "WHERE id = " + id_text(va)), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_jobs WHERE job_type = 'enrich_artist' AND file_path = "
                  "'enrich:artist:" + id_text(va) + "'"), 0);
}

TEST_F(CompilationRepairTest, DominantPerformerNeedsHalfTheTracksOrTwiceTheRunnerUp) {
  struct Case {
    std::string first_name;
    int first;
    std::string second_name;
    int second;
    bool refiled;
  };
  const std::vector<Case> cases = {
      {"Ann", 6, "Bob", 4, true},
      {"Ann", 4, "Bob", 4, false},
      {"Ann", 4, "Bob", 2, true},
      {"Various Artists", 6, "Bob", 4, false},
      {"Ann", 5, "Various Artists", 5, true},
  };
  const auto va = artist("Various Artists");
  int serial = 0;
  for (const auto& c : cases) {
    const std::string title = "Case " + std::to_string(++serial);
    auto artist_id = [&](const std::string& name) {
      const auto found = count("SELECT COUNT(*) FROM artists WHERE name = '" + name + "'");
      return found > 0 ? count("SELECT id FROM artists WHERE name = '" + name + "'") : artist(name);
    };
    const auto first = artist_id(c.first_name);
    const auto second = artist_id(c.second_name);
    const auto id = album(title, va);
    for (int i = 0; i < 10; ++i) {
      const auto t = track(id, {.number = i + 1});
      if (i < c.first) performer(t, first);
      else if (i < c.first + c.second) performer(t, second);
    }
    auto repaired = repair(std::vector<std::int64_t>{id});
    ASSERT_TRUE(repaired.ok()) << repaired.error().message;
    EXPECT_EQ(*repaired, c.refiled ? 1u : 0u) << title;
    EXPECT_EQ(count("SELECT album_artist_id FROM albums WHERE id = " + id_text(id)) == va, !c.refiled) << title;
  }
}

TEST_F(CompilationRepairTest, FoldingAMisfiledAlbumDeletesItOnlyOnceItIsEmpty) {
  run("CREATE TABLE IF NOT EXISTS stable_ids (stable_id TEXT PRIMARY KEY, entity_type TEXT, row_id INTEGER, "
      "fingerprint TEXT, created_at INTEGER)");
  const auto va = artist("Various Artists");
  const auto singer = artist("Singer");
  const auto keeper = performed_album("Songs", singer, {singer}, 1);
  const auto misfiled = performed_album("Songs", va, {singer}, 3);
  const auto sticky = performed_album("Songs", va, {singer}, 2);
  track(sticky, {.user_edited = true});
  run("INSERT INTO stable_ids VALUES ('s-m', 'album', " + id_text(misfiled) + ", 'f', 0), ('s-s', 'album', " +
      id_text(sticky) + ", 'f', 0)");
  run("INSERT INTO scan_jobs(file_path, job_type, status) VALUES ('enrich:album:" + id_text(misfiled) +
      "', 'enrich_album', 'pending')");

  DbConnectionGuard db = library().connection();
  ASSERT_TRUE(merge_misfiled_album_into_existing(*db, misfiled, keeper, "now").ok());
  ASSERT_TRUE(merge_misfiled_album_into_existing(*db, sticky, keeper, "now").ok());
  auto number = [&](const std::string& sql_text) { return *db->query_one<std::int64_t>(sql_text); };
  EXPECT_EQ(number("SELECT COUNT(*) FROM albums WHERE id = " + id_text(misfiled)), 0);
  EXPECT_EQ(number("SELECT COUNT(*) FROM tracks WHERE album_id = " + id_text(keeper)), 6);
  EXPECT_EQ(number("SELECT COUNT(*) FROM stable_ids WHERE row_id = " + id_text(misfiled)), 0);
  EXPECT_EQ(number("SELECT COUNT(*) FROM scan_jobs WHERE file_path = 'enrich:album:" + id_text(misfiled) + "'"), 0);
  EXPECT_EQ(number("SELECT COUNT(*) FROM scan_jobs WHERE file_path = 'enrich:album:" + id_text(keeper) + "'"), 1);
  EXPECT_EQ(number("SELECT COUNT(*) FROM albums WHERE id = " + id_text(sticky)), 1);
  EXPECT_EQ(number("SELECT COUNT(*) FROM stable_ids WHERE row_id = " + id_text(sticky)), 1);
}

TEST_F(CompilationRepairTest, AlbumWhoseRecomputedKeyIsItsOwnStaysUnderVariousArtists) {
  const auto va = artist("Various Artists");
  const auto singer = artist("Singer");
  const auto id = performed_album("Echo", va, {singer}, 2);
  {
    DbConnectionGuard db = library().connection();
    auto key = identity::album_identity_key_for_album(*db, id, "Echo", singer, std::nullopt, false);
    ASSERT_TRUE(key.ok());
    ASSERT_TRUE(db->execute("UPDATE albums SET identity_key = ?2 WHERE id = ?1", id, *key).ok());
  }
  EXPECT_EQ(*repair(), 0u);
  EXPECT_EQ(count("SELECT album_artist_id FROM albums WHERE id = " + id_text(id)), va);
}

TEST_F(CompilationRepairTest, UserEditedAlbumsAndOutOfScopeAlbumsAreNeverCandidates) {
  const auto va = artist("Various Artists");
  const auto singer = artist("Singer");
  const auto edited = performed_album("Mine", va, {singer}, 3);
  run("UPDATE albums SET user_edited = 1 WHERE id = " + id_text(edited));
  const auto other = performed_album("Theirs", va, {singer}, 3);
  EXPECT_EQ(*repair(std::vector<std::int64_t>{edited}), 0u);
  EXPECT_EQ(*repair(std::vector<std::int64_t>{9999}), 0u);
  EXPECT_EQ(count("SELECT album_artist_id FROM albums WHERE id = " + id_text(other)), va);
  EXPECT_EQ(*repair(), 1u);
  EXPECT_EQ(count("SELECT album_artist_id FROM albums WHERE id = " + id_text(edited)), va);
}

}  // namespace
}  // namespace corvane::local::scanner::compilations
