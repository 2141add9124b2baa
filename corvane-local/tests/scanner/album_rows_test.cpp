#include <gtest/gtest.h>

#include <string>

#include "corvane-local/clock_text.hpp"
#include "support/engine_fixture.hpp"
#include "corvane-local/scanner/tags/album_rows.hpp"

namespace corvane::local::scanner::tags {
namespace {

class AlbumRows : public testing::EngineTest {
 protected:
  sqlite::Database& db() {
    if (!guard_) guard_.emplace(library().connection());
    return **guard_;
  }
  template <typename T = std::int64_t>
  T value(const std::string& sql_text) {
    auto found = db().query_one<T>(sql_text);
    EXPECT_TRUE(found) << sql_text;
    return found ? *found : T{};
  }
  void TearDown() override { guard_.reset(); }

  std::optional<DbConnectionGuard> guard_;
};

TEST_F(AlbumRows, ArtistNamesAreTrimmedAndKeepTheirId) {
  auto spaced = upsert_artist(db(), "  The Band ", "t1");
  auto bare = upsert_artist(db(), "The Band", "t2");
  ASSERT_TRUE(spaced && bare);
  EXPECT_EQ(*spaced, *bare);
  EXPECT_EQ(value<std::string>("SELECT name || '|' || created_at || '|' || updated_at FROM artists"),
            "The Band|t1|t2");
}

TEST_F(AlbumRows, MetadataRefreshNeverErasesAndSparesUserEditedDates) {
  ASSERT_TRUE(db().exec("INSERT INTO albums(id, title, sort_title, year, date, musicbrainz_release_id, created_at, "
                        "updated_at) VALUES (1, 'T', 'old', 1990, '1990-01-01', 'mb', 'x', 'x')"));
  ASSERT_TRUE(update_album_metadata(db(), 1, "T", TrackTags{}, "now"));
  EXPECT_EQ(value<std::string>("SELECT year || '|' || date || '|' || musicbrainz_release_id FROM albums"),
            "1990|1990-01-01|mb");

  TrackTags newer;
  newer.year = 2001;
  newer.album_sort_title = " Sorted ";
  ASSERT_TRUE(update_album_metadata(db(), 1, "T", newer, "now"));
  EXPECT_EQ(value("SELECT year FROM albums"), 2001);

  ASSERT_TRUE(db().exec("UPDATE albums SET user_edited = 1"));
  newer.year = 2010;
  newer.album_sort_title = "Again";
  ASSERT_TRUE(update_album_metadata(db(), 1, "T", newer, "now"));
  EXPECT_EQ(value<std::string>("SELECT year || '|' || sort_title FROM albums"), "2001|Again");
}

TEST_F(AlbumRows, CountsFollowPresentTracksAndTheHighestDisc) {
  ASSERT_TRUE(db().exec(
      "INSERT INTO folders(id, path, enabled, created_at, updated_at) VALUES (1, '/m', 1, 'x', 'x');"
      "INSERT INTO albums(id, title, sort_title, created_at, updated_at) VALUES (1, 'T', 't', 'x', 'x');"
      "INSERT INTO files(id, folder_id, absolute_path, relative_path, file_name, extension, size_bytes, modified_at) "
      "VALUES (1, 1, '/m/1', 'r', 'f', 'e', 1, 'x'), (2, 1, '/m/2', 'r', 'f', 'e', 1, 'x');"
      "INSERT INTO tracks(file_id, title, sort_title, album_id, disc_number, disc_total, status) VALUES "
      "(1, 'a', 'a', 1, 1, 5, 'present'), (2, 'b', 'b', 1, 2, 5, 'present');"));
  ASSERT_TRUE(recompute_album_counts(db(), 1, "now"));
  EXPECT_EQ(value<std::string>("SELECT track_count || '|' || disc_count FROM albums"), "2|2");
  EXPECT_EQ(count_albums_for_folder(db(), 1).value(), 1u);

  ASSERT_TRUE(db().exec("UPDATE tracks SET status = 'missing'"));
  ASSERT_TRUE(recompute_album_counts(db(), 1, "now"));
  EXPECT_EQ(value<std::string>("SELECT track_count || '|' || IFNULL(disc_count, 'null') FROM albums"), "0|null");
  EXPECT_EQ(count_albums_for_folder(db(), 1).value(), 1u);
}

TEST_F(AlbumRows, EnrichmentIsQueuedOncePerKeyAndOnlyWhileNeeded) {
  ASSERT_TRUE(db().exec(
      "INSERT INTO artists(id, name, sort_name) VALUES (1, 'Band', 'band'), (2, 'Various Artists', 'various'), "
      "(3, 'Known', 'known');"
      "UPDATE artists SET musicbrainz_id = 'mb' WHERE id = 3;"
      "INSERT INTO albums(id, title, sort_title, created_at, updated_at) VALUES (1, 'A', 'a', 'x', 'x'), "
      "(2, 'B', 'b', 'x', 'x'), (3, 'C', 'c', 'x', 'x');"
      "UPDATE albums SET enrichment_attempted_at = 'then' WHERE id = 3;"));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(enqueue_enrichment_jobs(db(), 1, 1, "now"));
  ASSERT_TRUE(enqueue_enrichment_jobs(db(), 2, 2, "now"));
  ASSERT_TRUE(enqueue_enrichment_jobs(db(), 3, 3, "now"));

  std::vector<std::string> queued;
  auto statement = db().prepare("SELECT job_type || ' ' || file_path FROM scan_jobs ORDER BY id");
  ASSERT_TRUE(statement);
  while (statement->step().value_or(false)) queued.push_back(statement->get<std::string>(0));
  EXPECT_EQ(queued, (std::vector<std::string>{"enrich_artist enrich:artist:1", "enrich_album enrich:album:1",
                                              "enrich_album enrich:album:2"}));
  EXPECT_FALSE(enqueue_enrichment_jobs(db(), 1, 99, "now"));
}

}  // namespace
}  // namespace corvane::local::scanner::tags
