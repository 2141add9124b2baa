#include "corvane-local/scanner/disc_splits.hpp"

#include <gtest/gtest.h>

#include "support/catalogue_fixture.hpp"

namespace corvane::local::scanner::disc_splits {
namespace {

using testing::CatalogueTest;
using testing::id_text;
using testing::TrackFields;

TEST(DiscAlbumTitles, AppendTheDiscOnlyWhenMissing) {
  const std::vector<std::tuple<std::string, std::int64_t, std::string>> cases = {
      {"Night Songs", 2, "Night Songs (Disc 2)"},
      {"Night Songs (Disc 2)", 2, "Night Songs (Disc 2)"},
      {"Night Songs (Disc 2)", 3, "Night Songs (Disc 2) (Disc 3)"},
      {"Night Songs", 1, "Night Songs"},
      {"Night Songs", 0, "Night Songs"},
      {"Night Songs", -4, "Night Songs"},
  };
  for (const auto& [title, disc, expected] : cases) EXPECT_EQ(disc_album_title(title, disc), expected);
}

class DiscSplitTest : public CatalogueTest {
 protected:
  Result<std::uint32_t> split(std::optional<std::vector<std::int64_t>> scope = std::nullopt) {
    DbConnectionGuard db = library().connection();
    return split_multi_disc_albums_scoped(*db, scope);
  }
  // Discs numbered from track 1 each, `per_disc` tracks.
  std::int64_t discs_album(const std::string& title, std::optional<std::int64_t> artist_id,
                           std::vector<std::int64_t> discs, int per_disc = 2) {
    const auto id = album(title, artist_id);
    for (auto d : discs) {
      for (int n = 1; n <= per_disc; ++n) track(id, {.disc = d, .number = n});
    }
    return id;
  }
};

TEST_F(DiscSplitTest, OverlappingDiscsMoveToSuffixedAlbumsWithArtistAndArtwork) {
  const auto quiet = artist("Quiet Hours");
  const auto art = artwork("embedded");
  const auto id = discs_album("Night Songs", quiet, {1, 2, 3});
  run("UPDATE albums SET artwork_id = " + id_text(art) + ", cover_art_thumb_hash = 'th' WHERE id = " + id_text(id));
  auto split_count = split(std::vector<std::int64_t>{id});
  ASSERT_TRUE(split_count.ok()) << split_count.error().message;
  EXPECT_EQ(*split_count, 1u);

  EXPECT_EQ(count("SELECT track_count FROM albums WHERE id = " + id_text(id)), 2);
  EXPECT_EQ(count("SELECT disc_count FROM albums WHERE id = " + id_text(id)), 1);
  for (int disc : {2, 3}) {
    const std::string title = "Night Songs (Disc " + std::to_string(disc) + ")";
    const std::string where = " FROM albums WHERE title = '" + title + "'";
    EXPECT_EQ(count("SELECT COUNT(*)" + where), 1) << title;
    EXPECT_EQ(count("SELECT album_artist_id" + where), quiet);
    EXPECT_EQ(count("SELECT artwork_id" + where), art);
    EXPECT_EQ(scalar("SELECT cover_art_thumb_hash" + where), "th");
    EXPECT_EQ(count("SELECT track_count" + where), 2);
    EXPECT_EQ(count("SELECT disc_count" + where), disc);
    EXPECT_EQ(count("SELECT COUNT(*) FROM album_artists WHERE album_id = (SELECT id" + where + ")"), 1);
  }
  EXPECT_EQ(*split(std::vector<std::int64_t>{id}), 0u);
}

TEST_F(DiscSplitTest, AlbumsWithoutOverlapOrFiledUnderVariousArtistsStayWhole) {
  const auto plain = album("Sequential");
  for (int n = 1; n <= 4; ++n) track(plain, {.disc = n <= 2 ? 1 : 2, .number = n});
  const auto undisced = album("No Discs");
  track(undisced, {.number = 1});
  track(undisced, {.number = 1});
  discs_album("Hits", artist("V/A"), {1, 2});
  EXPECT_EQ(*split(), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM albums"), 3);
  EXPECT_EQ(*split(std::vector<std::int64_t>{}), 0u);
}

TEST_F(DiscSplitTest, UserEditedTracksStayAndExistingDiscAlbumsAreReused) {
  const auto quiet = artist("Quiet Hours");
  const auto existing = album("Night Songs (Disc 2)", quiet);
  const auto id = discs_album("Night Songs", quiet, {1, 2});
  const auto edited = track(id, {.disc = 2, .number = 3, .user_edited = true});
  run("UPDATE albums SET user_edited = 1 WHERE id = " + id_text(id));
  ASSERT_EQ(*split(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM albums"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks WHERE album_id = " + id_text(existing)), 2);
  EXPECT_EQ(count("SELECT album_id FROM tracks WHERE id = " + id_text(edited)), id);

  // Disc 2 turns up again on the source: it joins the same disc album.
  track(id, {.disc = 2, .number = 1});
  ASSERT_EQ(*split(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM albums"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks WHERE album_id = " + id_text(existing)), 3);
}

TEST_F(DiscSplitTest, DiscNumbersOfOneOrLessLeaveTheirTracksOnTheSource) {
  const auto id = discs_album("Zero", std::nullopt, {0, 1});
  ASSERT_EQ(*split(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM albums"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks WHERE album_id = " + id_text(id)), 4);
}

TEST_F(DiscSplitTest, TargetKeepsARealArtistButReplacesVariousArtists) {
  const auto source_artist = artist("Source");
  const auto keeps = album("K (Disc 2)", artist("Own"));
  const auto replaced = album("R (Disc 2)", artist("Various Artists"));
  const auto bare = album("B (Disc 2)");
  DbConnectionGuard db = library().connection();
  for (auto target : {keeps, replaced, bare}) {
    ASSERT_TRUE(inherit_split_album_artist(*db, source_artist, target, "now").ok());
  }
  auto artist_of = [&](std::int64_t album_id) {
    return *db->query_one<std::int64_t>("SELECT album_artist_id FROM albums WHERE id = ?1", album_id);
  };
  EXPECT_NE(artist_of(keeps), source_artist);
  EXPECT_EQ(artist_of(replaced), source_artist);
  EXPECT_EQ(artist_of(bare), source_artist);
}

TEST_F(DiscSplitTest, LocalSourceArtworkClearsTheTargetsCloudCover) {
  struct Case {
    std::string source;
    bool cleared;
  };
  for (const Case& c : {Case{"folder", true}, Case{"external", false}}) {
    const auto art = artwork(c.source);
    const auto source = album("S " + c.source);
    const auto target = album("T " + c.source);
    run("UPDATE albums SET artwork_id = " + id_text(art) + " WHERE id = " + id_text(source));
    run("UPDATE albums SET cover_art_url = 'http://cover', cover_art_thumb_hash = 'own' WHERE id = " +
        id_text(target));
    {
      DbConnectionGuard db = library().connection();
      ASSERT_TRUE(inherit_split_artwork(*db, source, target, "now").ok());
    }
    EXPECT_EQ(count("SELECT artwork_id FROM albums WHERE id = " + id_text(target)), art);
    EXPECT_EQ(scalar("SELECT cover_art_thumb_hash FROM albums WHERE id = " + id_text(target)), "own");
    EXPECT_EQ(nullable("SELECT cover_art_url IS NULL FROM albums WHERE id = " + id_text(target)),
              c.cleared ? 1 : 0)
        << c.source;
  }
}

}  // namespace
}  // namespace corvane::local::scanner::disc_splits
