#include <gtest/gtest.h>

#include "corvane-local/artwork/art_source.hpp"
#include "corvane-local/artwork/repair.hpp"
#include "support/artwork_pass_fixture.hpp"

namespace corvane::local::artwork {
namespace {

using testing::ArtworkPassTest;
using TrackSpec = ArtworkPassTest::TrackSpec;

class SplitRowTest : public ArtworkPassTest {
 protected:
  std::int64_t artist(const std::string& name, const std::string& image_url = "") {
    if (!image_column_) {
      exec_insert("ALTER TABLE artists ADD COLUMN image_url TEXT");
      image_column_ = true;
    }
    DbConnectionGuard db = library().connection();
    auto ran = db->execute("INSERT INTO artists(name, sort_name, image_url) VALUES (?1, ?1, ?2)", name,
                           image_url);
    EXPECT_TRUE(ran.ok()) << (ran.ok() ? "" : ran.error().message);
    return db->last_insert_rowid();
  }
  std::int64_t album_by(const std::string& title, std::optional<std::int64_t> artist_id,
                        const std::string& extra_columns = "", const std::string& values = "") {
    return album(title, ", album_artist_id" + extra_columns,
                 ", " + (artist_id ? std::to_string(*artist_id) : std::string("NULL")) + values);
  }
  std::string album_row(std::int64_t id) {
    return scalar("SELECT COALESCE(album_artist_id, 'NULL') || '|' || COALESCE(artwork_id, 'NULL') || '|' || "
                  "COALESCE(cover_art_thumb_hash, 'NULL') || '|' || COALESCE(cover_art_url, 'NULL') "
                  "FROM albums WHERE id = " + std::to_string(id));
  }
  static std::string counts(const repair::SplitRowRepair& r) {
    return std::to_string(r.repaired) + "/" + std::to_string(r.artist_photo_covers_cleared) + "/" +
           std::to_string(r.va_relabeled);
  }
  bool image_column_ = false;
};

TEST_F(SplitRowTest, VariousArtistsDiscRowTakesTheNamedParentsArtistAndCover) {
  const auto va = artist("Various Artists");
  const auto slash_va = artist("V/A");
  const auto band = artist("The Band");
  const auto cover = artwork_row("folder");
  const auto parent = album_by("Live", band, ", artwork_id, cover_art_thumb_hash, track_count",
                               ", " + std::to_string(cover) + ", 'thumbkey', 3");
  // More tracks, but filed under a Various Artists spelling: not the parent.
  album_by("Live", slash_va, ", artwork_id, track_count", ", " + std::to_string(artwork_row("embedded")) + ", 30");
  const auto split = album_by("Live (Disc 2)", va, ", cover_art_url", ", 'https://covers.example/l.jpg'");

  testing::EventRecorder events;
  auto result = library().repair_split_album_rows();
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(counts(*result), "1/0/1");
  EXPECT_EQ(album_row(split), std::to_string(band) + "|" + std::to_string(cover) + "|thumbkey|NULL");
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM album_artists WHERE album_id = " +
                                 std::to_string(split) + " AND artist_id = " + std::to_string(band) +
                                 " AND role = 'primary'"),
            1);
  EXPECT_EQ(events.count("[artwork] split-row repaired n=1 artist_photo_covers_cleared=0 va_relabeled=1"), 1u);
  (void)parent;

  // Everything in place now: a second run changes and counts nothing.
  EXPECT_EQ(counts(library().repair_split_album_rows().value()), "0/0/0");
}

TEST_F(SplitRowTest, CatalogueWithoutSplitTitlesCountsNothingButStillReports) {
  const auto band = artist("Band");
  const auto cover = artwork_row("folder");
  album_by("Live", band, ", artwork_id", ", " + std::to_string(cover));
  // Disc 1 is not a split title; the bare "(Disc)" is no suffix at all.
  const auto disc_one = album_by("Live (Disc 1)", std::nullopt);
  album_by("Live (Disc)", std::nullopt);
  testing::EventRecorder events;
  EXPECT_EQ(counts(library().repair_split_album_rows().value()), "0/0/0");
  EXPECT_EQ(events.count("[artwork] split-row repaired n=0 artist_photo_covers_cleared=0 va_relabeled=0"), 1u);
  EXPECT_EQ(album_row(disc_one), "NULL|NULL|NULL|NULL");
}

TEST_F(SplitRowTest, ArtistPortraitIsNotKeptAsADiscRowsCover) {
  const auto band = artist("Band", "https://img.example/band.jpg");
  const auto guest = artist("Guest", "  https://img.example/guest.jpg ");
  const auto own = artwork_row("embedded");
  // The parent has only a cloud cover: nothing to inherit.
  album_by("Songs", band, ", cover_art_url", ", 'https://covers.example/songs.jpg'");
  const auto split = album_by("Songs (Disc 2)", band, ", artwork_id, cover_art_url",
                              ", " + std::to_string(own) + ", 'https://img.example/guest.jpg'");
  track(split, "Songs2/01.flac");
  exec_insert("INSERT INTO track_artists(track_id, artist_id) VALUES (" + std::to_string(last_track_) +
              ", " + std::to_string(guest) + ")");
  // No parent at all, and its URL is its own album artist's portrait.
  const auto orphan = album_by("Rare (Disc 3)", band, ", cover_art_url", ", 'https://img.example/band.jpg'");
  // A guest credited only on a missing track does not make the URL a portrait.
  const auto missing_guest = album_by("Other (Disc 2)", std::nullopt, ", cover_art_url",
                                      ", 'https://img.example/guest.jpg'");
  track(missing_guest, "Other2/01.flac", TrackSpec().with_status("missing"));
  exec_insert("INSERT INTO track_artists(track_id, artist_id) VALUES (" + std::to_string(last_track_) +
              ", " + std::to_string(guest) + ")");

  auto result = library().repair_split_album_rows();
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(counts(*result), "2/2/0");
  EXPECT_EQ(album_row(split), std::to_string(band) + "|" + std::to_string(own) + "|NULL|NULL");
  EXPECT_EQ(cover_url_of(orphan), "NULL");
  EXPECT_EQ(cover_url_of(missing_guest), "https://img.example/guest.jpg");
}

TEST_F(SplitRowTest, CatalogueWithoutArtistPortraitsKeepsCoverUrls) {
  const auto split = album("Live (Disc 2)", ", cover_art_url", ", 'https://img.example/x.jpg'");
  auto cleared = repair::clear_artist_portrait_cover_url(library(), split, "2026-01-01T00:00:00+00:00");
  ASSERT_TRUE(cleared.ok()) << cleared.error().message;
  EXPECT_FALSE(*cleared);
  EXPECT_EQ(counts(library().repair_split_album_rows().value()), "0/0/0");
}

TEST_F(ArtworkPassTest, ArtSourceSplitCountsAlbumsWithPresentTracksByCoverOrigin) {
  const auto with = [&](const std::string& title, std::optional<std::string> source,
                        const std::string& url, const std::string& status = "present") {
    const auto id = url.empty() ? album(title) : album(title, ", cover_art_url", ", '" + url + "'");
    if (source) link_artwork(id, artwork_row(*source));
    track(id, title + "/01.flac", TrackSpec().with_status(status));
  };
  with("E1", "embedded", "");
  with("E2", "embedded", "https://x");
  with("F1", "folder", "https://x");  // sidecar, not mirror
  with("M1", std::nullopt, "https://x");
  with("M2", "external", "https://x");
  with("N1", std::nullopt, "  ");
  with("N2", "external", "");
  with("Gone", "embedded", "", "missing");
  album("No tracks");

  auto split = library().count_art_source_split();
  ASSERT_TRUE(split.ok()) << split.error().message;
  EXPECT_EQ(split->embedded, 2u);
  EXPECT_EQ(split->sidecar, 1u);
  EXPECT_EQ(split->mirror, 2u);
  EXPECT_EQ(split->none, 2u);
}

}  // namespace
}  // namespace corvane::local::artwork
