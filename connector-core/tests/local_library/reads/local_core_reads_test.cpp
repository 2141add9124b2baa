#include "local_library/reads/local_core_reads.hpp"

#include <gtest/gtest.h>

#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/local_core_test_support.hpp"

namespace corvane::local_core_adapter {
namespace {

using local_core_test::LocalCoreTest;

class ReadsTest : public LocalCoreTest {
 protected:
  void SetUp() override {
    LocalCoreTest::SetUp();
    auto opened = local_core(core());
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    engine_ = *opened;
  }
  void TearDown() override {
    engine_.reset();
    LocalCoreTest::TearDown();
  }
  void exec(const std::string& sql) {
    auto ran = engine_->with_write_connection([&](sqlite::Database& db) { return db.exec(sql); });
    ASSERT_TRUE(ran.ok()) << ran.error().message << " in " << sql;
  }
  SharedLibrary engine_;
};

TEST_F(ReadsTest, AlbumCountCoversMoreThanAPageOfAlbums) {
  auto none = total_albums(*engine_);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0u);
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500) "
       "INSERT INTO albums(title, sort_title, identity_key, created_at, updated_at) "
       "SELECT 'A' || i, 'a' || i, 'k' || i, 'x', 'x' FROM n");
  auto counted = total_albums(*engine_);
  ASSERT_TRUE(counted.ok()) << counted.error().message;
  EXPECT_EQ(*counted, 2500u);
}

TEST_F(ReadsTest, ComposedTracksCarryFileAndArtistOrFailOnAMissingFile) {
  exec("INSERT INTO folders(id, path, enabled, created_at, updated_at) VALUES (1, '/m', 1, 'x', 'x');"
       "INSERT INTO files(id, folder_id, absolute_path, path_key, relative_path, file_name, extension, size_bytes, "
       "modified_at, status) VALUES (7, 1, '/m/a.flac', '/m/a.flac', 'a.flac', 'a.flac', 'flac', -5, 'x', 'present');"
       "INSERT INTO artists(id, name, sort_name, created_at, updated_at) VALUES (3, 'Nina', 'nina', 'x', 'x');"
       "INSERT INTO albums(id, title, sort_title, album_artist_id, identity_key, created_at, updated_at) "
       "VALUES (11, 'Blue', 'blue', 3, 'k1', 'x', 'x');"
       "INSERT INTO albums(id, title, sort_title, identity_key, created_at, updated_at) "
       "VALUES (12, 'Nameless', 'nameless', 'k2', 'x', 'x')");
  std::vector<local::model::TrackSummary> tracks(3);
  tracks[0].id = 1, tracks[0].file_id = 7, tracks[0].album_id = 11;
  tracks[1].id = 2, tracks[1].file_id = 7, tracks[1].album_id = 12;
  tracks[2].id = 3, tracks[2].file_id = 7;
  auto composed = compose_tracks(*engine_, tracks);
  ASSERT_TRUE(composed.ok()) << composed.error().message;
  ASSERT_EQ(composed->size(), 3u);
  EXPECT_EQ((*composed)[0].album_artist, "Nina");
  EXPECT_EQ((*composed)[0].file_path, "/m/a.flac");
  EXPECT_EQ((*composed)[0].file_size_bytes, 0);
  EXPECT_EQ((*composed)[1].album_artist, "Unknown Artist");
  EXPECT_EQ((*composed)[2].album_artist, "Unknown Artist");
  tracks[1].file_id = 99;
  auto missing = compose_tracks(*engine_, tracks);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "missing file record for track 2 file_id=99");
}

TEST_F(ReadsTest, ComposingManyHitsReadsEveryOneOfTheirFilesAndAlbums) {
  exec("INSERT INTO folders(id, path, enabled, created_at, updated_at) VALUES (1, '/m', 1, 'x', 'x');"
       "INSERT INTO artists(id, name, sort_name, created_at, updated_at) VALUES (3, 'Nina', 'nina', 'x', 'x');"
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) "
       "INSERT INTO files(id, folder_id, absolute_path, path_key, relative_path, file_name, extension, size_bytes, "
       "modified_at, status) SELECT i, 1, '/m/' || i || '.flac', '/m/' || i || '.flac', i || '.flac', i || '.flac', "
       "'flac', i, 'x', 'present' FROM n;"
       // Every album has the same sort title: no page boundary may lose one.
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) "
       "INSERT INTO albums(id, title, sort_title, album_artist_id, identity_key, created_at, updated_at) "
       "SELECT i, 'Same', 'same', 3, 'k' || i, 'x', 'x' FROM n");
  std::vector<local::model::TrackSummary> tracks(1200);
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    tracks[i].id = static_cast<std::int64_t>(i + 1);
    tracks[i].file_id = static_cast<std::int64_t>(tracks.size() - i);
    tracks[i].album_id = static_cast<std::int64_t>(i + 1);
  }
  auto composed = compose_tracks(*engine_, tracks);
  ASSERT_TRUE(composed.ok()) << composed.error().message;
  ASSERT_EQ(composed->size(), tracks.size());
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    EXPECT_EQ((*composed)[i].file_path, "/m/" + std::to_string(tracks.size() - i) + ".flac");
    EXPECT_EQ((*composed)[i].album_artist, "Nina") << i;
  }
}

TEST_F(ReadsTest, RereadOfAnAlbumWithoutPresentFilesQueuesNothing) {
  auto reread = local_core_reread_album(core(), 42);
  ASSERT_FALSE(reread.ok());
  EXPECT_EQ(reread.error().message, "album 42 has no present files — nothing to reread");
}

}  // namespace
}  // namespace corvane::local_core_adapter
