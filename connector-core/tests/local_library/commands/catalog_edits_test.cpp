// The catalogue edit steps on a scanned catalogue: album removal and deletion with shared
// artwork, orphan prunes, genre replacement, row existence and clearing a
// source beside a sibling folder that shares its name's beginning.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "local_library/commands/catalog_edits.hpp"
#include "local_library/commands/stable_id.hpp"
#include "local_library/writes/change_log.hpp"
#include "scanned_catalog_fixture.hpp"

namespace corvane::local_library::commands {
namespace {

namespace fs = std::filesystem;
using test::track_tags;

class CatalogEditsTest : public test::ScannedCatalogTest {
 protected:
  void SetUp() override {
    ScannedCatalogTest::SetUp();
    music_ = root_ / "Music";
    put(music_ / "A/Alpha/01.flac", track_tags("One", "Artist A", "Alpha", 1));
    put(music_ / "A/Alpha/02.flac", track_tags("Two", "Artist A", "Alpha", 2));
    put(music_ / "B/Beta/01.flac", track_tags("Solo", "Artist B", "Beta", 1));
    scan_folder(music_);
  }
  fs::path music_;
};

TEST_F(CatalogEditsTest, removing_an_album_keeps_shared_files_and_artwork_and_logs_its_changes) {
  auto db = writable();
  const std::int64_t alpha = album_row("Alpha");
  const std::int64_t beta = album_row("Beta");
  // Both albums share one artwork row.
  ASSERT_TRUE(db.exec("INSERT INTO artwork(hash, mime_type, width, height, source, file_path, created_at) "
                      "VALUES('h', 'image/jpeg', 1, 1, 'folder', '/nowhere.jpg', '2020')")
                  .ok());
  ASSERT_TRUE(db.exec("UPDATE albums SET artwork_id = (SELECT MAX(id) FROM artwork)").ok());
  const std::int64_t version_before = *catalog_version(db);

  auto removed = remove_album_rows(db, alpha, "id-text", AlbumRemoval::Remove);
  ASSERT_TRUE(removed.ok()) << removed.error().message;
  EXPECT_EQ(removed->album_id, "id-text");
  EXPECT_EQ(removed->tracks_deleted, 2);
  EXPECT_EQ(removed->files_deleted, 2);
  EXPECT_EQ(removed->artwork_pruned, 0);  // Beta still uses it
  EXPECT_GT(removed->catalog_version, version_before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM files"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM artwork"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM artists WHERE name = 'Artist A'"), 0);
  // Track stable ids went before the tracks; the album's own delete carries its id.
  EXPECT_EQ(count("SELECT COUNT(*) FROM catalog_changes WHERE entity_type = 'track' AND op = 'delete' AND stable_id = ''"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM catalog_changes WHERE entity_type = 'album' AND op = 'delete' AND stable_id != ''"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM stable_ids WHERE entity_type = 'album' AND row_id = " + std::to_string(alpha)), 0);

  // The last user of the artwork takes it along; an unknown row changes nothing.
  auto deleted = remove_album_rows(db, beta, "beta", AlbumRemoval::Delete);
  ASSERT_TRUE(deleted.ok()) << deleted.error().message;
  EXPECT_EQ(deleted->artwork_pruned, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM catalog_changes WHERE entity_type = 'track' AND op = 'delete' AND stable_id != ''"), 1);
  auto missing = remove_album_rows(db, 999999, "nope", AlbumRemoval::Remove);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "album not found for id 'nope'");
}

// A file row that refuses its delete: deleting the album goes on and takes the album row,
// removing it stops there with the file row's error.
TEST_F(CatalogEditsTest, a_file_row_that_cannot_be_deleted_stops_a_removal_but_not_a_delete) {
  struct Case {
    AlbumRemoval mode;
    const char* album;
    std::int64_t tracks;
  };
  auto db = writable();
  for (const Case c : {Case{AlbumRemoval::Delete, "Alpha", 2}, Case{AlbumRemoval::Remove, "Beta", 1}}) {
    const bool deleting = c.mode == AlbumRemoval::Delete;
    SCOPED_TRACE(c.album);
    const std::int64_t album = album_row(c.album);
    ASSERT_GT(album, 0);
    const std::string where = " WHERE album_id = " + std::to_string(album);
    const std::int64_t held = count("SELECT MIN(file_id) FROM tracks" + where);
    ASSERT_EQ(count("SELECT COUNT(*) FROM tracks" + where), c.tracks);
    ASSERT_TRUE(db.exec("CREATE TRIGGER hold_file BEFORE DELETE ON files WHEN OLD.id = " + std::to_string(held) +
                        " BEGIN SELECT RAISE(ABORT, 'file row held'); END")
                    .ok());
    auto outcome = remove_album_rows(db, album, c.album, c.mode);
    ASSERT_TRUE(db.exec("DROP TRIGGER hold_file").ok());
    EXPECT_EQ(count("SELECT COUNT(*) FROM tracks" + where), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE id = " + std::to_string(held)), 1);
    const std::int64_t album_rows = count("SELECT COUNT(*) FROM albums WHERE id = " + std::to_string(album));
    if (deleting) {
      ASSERT_TRUE(outcome.ok()) << outcome.error().message;
      EXPECT_EQ(outcome->tracks_deleted, 2);
      EXPECT_EQ(outcome->files_deleted, 1);  // the rows actually deleted
      EXPECT_EQ(album_rows, 0);
    } else {
      ASSERT_FALSE(outcome.ok());
      EXPECT_NE(outcome.error().message.find("file row held"), std::string::npos) << outcome.error().message;
      EXPECT_EQ(album_rows, 1);
    }
  }
}

TEST_F(CatalogEditsTest, prunes_genres_and_row_existence) {
  auto db = writable();
  EXPECT_EQ(*prune_orphan_albums(db), 0);
  EXPECT_EQ(*prune_orphan_artists(db), 0);
  const std::string beta = std::to_string(album_row("Beta"));
  ASSERT_TRUE(db.exec("DELETE FROM track_artists WHERE track_id IN (SELECT id FROM tracks WHERE album_id = " + beta + ")").ok());
  ASSERT_TRUE(db.exec("DELETE FROM tracks WHERE album_id = " + beta).ok());
  EXPECT_EQ(*prune_orphan_albums(db), 1);
  EXPECT_EQ(*prune_orphan_artists(db), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM albums"), 1);

  const std::int64_t alpha = album_row("Alpha");
  ASSERT_TRUE(set_album_genre(db, alpha, " ; / ,").ok());
  ASSERT_TRUE(set_album_genre(db, alpha, "Rock; Pop / Jazz").ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM track_genres tg JOIN tracks t ON t.id = tg.track_id WHERE t.album_id = " +
                  std::to_string(alpha)),
            6);
  ASSERT_TRUE(set_album_genre(db, alpha, "Blues").ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM track_genres tg JOIN genres g ON g.id = tg.genre_id WHERE g.name != 'Blues'"), 0);

  struct Case {
    const char* entity;
    std::int64_t row;
    bool exists;
  };
  for (const Case& c : {Case{"album", alpha, true}, Case{"album", 999999, false}, Case{"label", alpha, false},
                        Case{"artist", count("SELECT MIN(id) FROM artists"), true}}) {
    auto found = entity_row_exists(db, c.entity, c.row);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(*found, c.exists) << c.entity << " " << c.row;
  }
}

TEST_F(CatalogEditsTest, clearing_a_source_leaves_a_sibling_folder_with_the_same_beginning) {
  const fs::path archive = root_ / "Music Archive";
  const fs::path odd = root_ / "50%_off";
  put(archive / "C/Gamma/01.flac", track_tags("Kept", "Artist C", "Gamma", 1));
  put(odd / "D/Delta/01.flac", track_tags("Odd", "Artist D", "Delta", 1));
  scan_folder(archive);
  scan_folder(odd);
  auto db = writable();

  auto under_odd = file_ids_under_source_prefix(db, odd.string());
  ASSERT_TRUE(under_odd.ok());
  EXPECT_EQ(under_odd->size(), 1u);
  EXPECT_FALSE(file_ids_under_source_prefix(db, "  ").ok());

  auto cleared = clear_source_rows(db, "src-music", music_.string() + "/");
  ASSERT_TRUE(cleared.ok()) << cleared.error().message;
  EXPECT_EQ(cleared->tracks_deleted, 3);
  EXPECT_EQ(cleared->files_deleted, 3);
  EXPECT_EQ(cleared->albums_deleted, 2);
  EXPECT_EQ(cleared->artists_deleted, 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM albums"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks WHERE title = 'Kept'"), 1);
  const auto reply = nlohmann::ordered_json::parse(to_json_text(*cleared));
  EXPECT_EQ(reply.begin().key(), "sourceId");

  auto again = clear_source_rows(db, "src-music", music_.string());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->tracks_deleted + again->albums_deleted, 0);
  EXPECT_EQ(again->catalog_version, *catalog_version(db));
}

}  // namespace
}  // namespace corvane::local_library::commands
