#include "corvane-local/identity/stable_ids.hpp"

#include <gtest/gtest.h>

#include "common/hash.hpp"
#include "support/engine_fixture.hpp"

namespace corvane::local::stable_ids {
namespace {

std::string sha1_16(std::string_view text) { return hash::to_hex(hash::sha1(text)).substr(0, 16); }

TEST(StableIdFingerprints, FollowTheFingerprintTexts) {
  EXPECT_EQ(fingerprint_hex(normalize_for_fingerprint("The Lanterns")),
            fingerprint_hex(normalize_for_fingerprint("  lanterns  ")));
  EXPECT_EQ(fingerprint_hex("abc"), "a9993e364706816a");
  EXPECT_EQ(fingerprint_album("The Lanterns", "Night  Songs", std::nullopt, false),
            sha1_16("lanterns\x1fnight songs\x1f"));
  EXPECT_EQ(fingerprint_album("X", "Y", 0, false), sha1_16("x\x1fy\x1f" "0"));
  EXPECT_EQ(fingerprint_album("X", "Y", 0, true), sha1_16("x\x1fy\x1f" "0\x1f" "dsd"));
  EXPECT_EQ(fingerprint_album("X", "Y", -3, false), sha1_16("x\x1fy\x1f-3"));
  EXPECT_EQ(fingerprint_track("0123456789abcdef", std::nullopt, std::nullopt, " The Intro "),
            sha1_16("0123456789abcdef\x1f" "0\x1f" "0\x1fintro"));
}

class StableIdsTest : public testing::EngineTest {
 protected:
  Status insert(std::int64_t track_id, std::int64_t album_id = 10) {
    DbConnectionGuard db = library().connection();
    return insert_for_persisted_track(*db, "The Lanterns", "Night Songs", 2001, false, album_id, 20,
                                      track_id, 1, 3, "Intro", 1'700'000'000);
  }
};

TEST_F(StableIdsTest, MissingTableIsANoOp) {
  auto done = insert(30);
  ASSERT_TRUE(done.ok()) << done.error().message;
  EXPECT_EQ(scalar<std::int64_t>(
                "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'stable_ids'"),
            0);
}

TEST_F(StableIdsTest, WritesOneRowPerEntityAndIgnoresRepeats) {
  exec_insert(
      "CREATE TABLE stable_ids (stable_id TEXT PRIMARY KEY, entity_type TEXT NOT NULL, "
      "row_id INTEGER NOT NULL, fingerprint TEXT NOT NULL, created_at INTEGER NOT NULL, "
      "UNIQUE(entity_type, row_id))");
  ASSERT_TRUE(insert(30).ok());
  ASSERT_TRUE(insert(30).ok());
  // A second album with the same identity fields gets no id of its own.
  ASSERT_TRUE(insert(31, 11).ok());
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM stable_ids"), 3);
  const std::string album = fingerprint_album("The Lanterns", "Night Songs", 2001, false);
  EXPECT_EQ(scalar("SELECT entity_type || ':' || row_id || ':' || created_at FROM stable_ids "
                   "WHERE stable_id = 'local:album:" + album + "'"),
            "album:10:1700000000");
  EXPECT_EQ(scalar<std::int64_t>("SELECT row_id FROM stable_ids WHERE stable_id = 'local:track:" +
                                 fingerprint_track(album, 1, 3, "Intro") + "'"),
            30);
  EXPECT_EQ(scalar<std::int64_t>("SELECT row_id FROM stable_ids WHERE entity_type = 'artist'"), 20);
}

// One batch offering each album and album artist row once leaves the rows that offering every
// track's rows one call after another leaves: repeats, another year's fingerprint for the same
// album, and a fingerprint another album holds already.
TEST_F(StableIdsTest, ABatchLeavesTheRowsOfOneCallPerTrack) {
  exec_insert(
      "CREATE TABLE stable_ids (stable_id TEXT PRIMARY KEY, entity_type TEXT NOT NULL, "
      "row_id INTEGER NOT NULL, fingerprint TEXT NOT NULL, created_at INTEGER NOT NULL, "
      "UNIQUE(entity_type, row_id))");
  const std::vector<PersistedTrack> tracks = {
      {"The Lanterns", "Night Songs", 2001, false, 10, 20, 30, 1, 1, "Intro"},
      {"The Lanterns", "Night Songs", 2001, false, 10, 20, 31, 1, 2, "Second"},
      {"The Lanterns", "Night Songs", 2002, false, 10, 20, 32, 1, 3, "Third"},
      {"The Lanterns", "Night Songs", 2001, false, 11, 20, 33, 1, 4, "Fourth"},
      {"Lanterns", "Day Songs", std::nullopt, true, 12, 21, 34, std::nullopt, std::nullopt, "Dawn"},
      {"The Lanterns", "Night Songs", 2002, false, 11, 20, 35, 1, 5, "Fifth"},
  };
  const auto rows = [&] {
    std::vector<std::string> found;
    DbConnectionGuard db = library().connection();
    auto statement = db->prepare(
        "SELECT stable_id || '|' || entity_type || '|' || row_id || '|' || fingerprint FROM stable_ids ORDER BY 1");
    while (statement && statement->step().value_or(false)) found.push_back(statement->get<std::string>(0));
    return found;
  };
  for (const auto& track : tracks) {
    DbConnectionGuard db = library().connection();
    ASSERT_TRUE(insert_for_persisted_track(*db, track.album_artist_name, track.album_title, track.year,
                                           track.album_is_dsd, track.album_id, track.album_artist_id, track.track_id,
                                           track.disc_number, track.track_number, track.track_title, 1'700'000'000));
  }
  const auto one_call_per_track = rows();
  exec_insert("DELETE FROM stable_ids");
  {
    DbConnectionGuard db = library().connection();
    PersistedTrackIds batch;
    for (const auto& track : tracks) ASSERT_TRUE(batch.insert(*db, track, 1'700'000'000));
  }
  EXPECT_EQ(rows(), one_call_per_track);
  EXPECT_EQ(one_call_per_track.size(), 10u);
}

}  // namespace
}  // namespace corvane::local::stable_ids
