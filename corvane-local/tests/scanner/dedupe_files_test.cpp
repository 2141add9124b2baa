#include "corvane-local/scanner/dedupe.hpp"

#include <gtest/gtest.h>

#include "support/catalogue_fixture.hpp"

namespace corvane::local::scanner::dedupe {
namespace {

using testing::CatalogueTest;
using testing::id_text;
using testing::TrackFields;

TEST(DuplicateFileIdLists, KeepOnlyPiecesThatReadAsIntegers) {
  const std::vector<std::pair<std::string, std::vector<std::int64_t>>> cases = {
      {"1,2", {1, 2}},
      {" 3 , x ,+4,-5", {3, 4, -5}},
      {"7", {7}},
      {"", {}},
      {"1.5,,9a,12", {12}},
  };
  for (const auto& [joined, expected] : cases) EXPECT_EQ(parse_id_list(joined), expected) << joined;
}

class DuplicateFileRepairTest : public CatalogueTest {};

TEST_F(DuplicateFileRepairTest, ScoresFavourPlainPathsAndCompleteTracksThenSmallerIds) {
  const auto art = artwork("embedded");
  const auto album_id = album("Night Songs");
  run("UPDATE albums SET artwork_id = " + id_text(art));
  TrackFields full;
  full.duration_ms = 1000;
  const auto prefixed = add_file_row(folder(), "\\\\?\\C:\\Music\\a.flac");
  const auto plain = add_file_row(folder(), "/music/a.flac");
  track_for_file(prefixed, album_id, full);
  track_for_file(plain, album_id, full);
  run("UPDATE files SET content_hash = 'abc'");
  const auto bare_one = add_file_row(folder(), "/music/b.flac");
  const auto bare_two = add_file_row(folder(), "/music/c.flac");

  DbConnectionGuard db = library().connection();
  EXPECT_EQ(*file_score(*db, prefixed), 9);
  EXPECT_EQ(*file_score(*db, plain), 13);
  EXPECT_EQ(*pick_keeper_file(*db, {prefixed, plain}), plain);
  EXPECT_EQ(*pick_keeper_file(*db, {bare_two, bare_one}), bare_one);
  EXPECT_FALSE(file_score(*db, 9999).ok());
}

TEST_F(DuplicateFileRepairTest, FoldsDuplicateIntoKeeperAndReportsTheMerge) {
  const auto album_id = album("Night Songs");
  for (int i = 0; i < 8; ++i) track(album_id);
  TrackFields keeper_fields;
  keeper_fields.title = "Keeper";
  keeper_fields.duration_ms = 100;
  const auto keeper_file = add_file_row(folder(), "/music/x.flac");
  const auto keeper = track_for_file(keeper_file, album_id, keeper_fields);
  const auto duplicate_file = add_file_row(folder(), "/music/x.flac/");
  const auto duplicate = track_for_file(duplicate_file, album_id);
  run("UPDATE files SET content_hash = 'h' WHERE id = " + id_text(keeper_file));
  run("INSERT INTO playlists(id, name) VALUES (1, 'both'), (2, 'dup only')");
  run("INSERT INTO playlist_tracks(playlist_id, track_id, position) VALUES (1, " + id_text(keeper) +
      ", 0), (1, " + id_text(duplicate) + ", 1), (2, " + id_text(duplicate) + ", 4)");
  run("INSERT INTO play_history(track_id, played_at) VALUES (" + id_text(duplicate) + ", 'x')");
  const auto other = artist("Guest");
  performer(duplicate, other);

  auto report = repair_duplicate_files(library());
  ASSERT_TRUE(report.ok()) << report.error().message;
  EXPECT_EQ(report->files_removed, 1u);
  ASSERT_EQ(report->track_merges.size(), 1u);
  EXPECT_EQ(report->track_merges[0], (TrackMerge{duplicate, keeper}));
  ASSERT_EQ(report->album_count_deltas.size(), 1u);
  EXPECT_EQ(report->album_count_deltas[0].tracks_before, 10u);
  EXPECT_EQ(report->album_count_deltas[0].tracks_after, 9u);
  EXPECT_EQ(report->album_count_deltas[0].title, "Night Songs");
  EXPECT_EQ(report->albums_recounted, 1u);

  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE id = " + id_text(duplicate_file)), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM playlist_tracks WHERE playlist_id = 1"), 1);
  EXPECT_EQ(count("SELECT track_id FROM playlist_tracks WHERE playlist_id = 2 AND position = 4"), keeper);
  EXPECT_EQ(count("SELECT COUNT(*) FROM play_history WHERE track_id = " + id_text(keeper)), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM track_artists WHERE track_id = " + id_text(keeper)), 1);
  EXPECT_EQ(count("SELECT track_count FROM albums WHERE id = " + id_text(album_id)), 9);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_files_path_key_unique'"), 1);
}

TEST_F(DuplicateFileRepairTest, KeeperTakesTheDuplicatesTitleAndDurationOnlyWhereItLacksThem) {
  struct Case {
    std::string keeper_title;
    std::optional<std::int64_t> keeper_duration;
    std::string duplicate_title;
    std::int64_t duplicate_duration;
    std::string expected_title;
    std::int64_t expected_duration;
  };
  const std::vector<Case> cases = {
      {"Untitled", 0, "Real Name", 5000, "Real Name", 5000},
      {"Keeper", 10, "Real Name", 5000, "Keeper", 10},
      {"   ", std::nullopt, "Untitled", 5000, "   ", 5000},
      {"untitled", 0, "Real Name", 0, "untitled", 0},
  };
  int serial = 0;
  for (const auto& c : cases) {
    const std::string path = "/music/case" + std::to_string(++serial) + ".flac";
    TrackFields keeper_fields;
    keeper_fields.title = c.keeper_title;
    keeper_fields.duration_ms = c.keeper_duration;
    TrackFields duplicate_fields;
    duplicate_fields.title = c.duplicate_title;
    duplicate_fields.duration_ms = c.duplicate_duration;
    const auto keeper = track_for_file(add_file_row(folder(), path), std::nullopt, keeper_fields);
    const auto duplicate = track_for_file(add_file_row(folder(), path + "/"), std::nullopt, duplicate_fields);
    DbConnectionGuard db = library().connection();
    ASSERT_TRUE(merge_track_into_keeper(*db, duplicate, keeper, "now").ok());
    EXPECT_EQ(*db->query_one<std::string>("SELECT title FROM tracks WHERE id = ?1", keeper), c.expected_title)
        << serial;
    EXPECT_EQ(*db->query_one<std::int64_t>("SELECT COALESCE(duration_ms, 0) FROM tracks WHERE id = ?1", keeper),
              c.expected_duration)
        << serial;
    EXPECT_EQ(*db->query_one<std::int64_t>("SELECT COUNT(*) FROM tracks WHERE id = ?1", duplicate), 0);
  }
}

TEST_F(DuplicateFileRepairTest, TrackOfADuplicateWhoseKeeperHasNoneIsKeptWithItsHistory) {
  const auto keeper_file = add_file_row(folder(), "/music/y.flac");
  run("UPDATE files SET content_hash = 'h' WHERE id = " + id_text(keeper_file));
  TrackFields bare;
  bare.title = "Untitled";
  const auto duplicate_file = add_file_row(folder(), "/music/y.flac/");
  const auto orphan_track = track_for_file(duplicate_file, std::nullopt, bare);
  run("INSERT INTO play_history(track_id, played_at) VALUES (" + id_text(orphan_track) + ", 'x')");

  auto report = repair_duplicate_files(library());
  ASSERT_TRUE(report.ok()) << report.error().message;
  EXPECT_EQ(report->files_removed, 1u);
  EXPECT_TRUE(report->track_merges.empty());
  EXPECT_EQ(count("SELECT file_id FROM tracks WHERE id = " + id_text(orphan_track)), keeper_file);
  EXPECT_EQ(count("SELECT COUNT(*) FROM play_history"), 1);
}

TEST_F(DuplicateFileRepairTest, DuplicateTrackOutsideAnyAlbumStillMerges) {
  const auto a = add_file_row(folder(), "/music/z.flac");
  const auto b = add_file_row(folder(), "/music/z.flac/");
  const auto keeper = track_for_file(a, std::nullopt);
  const auto duplicate = track_for_file(b, std::nullopt);
  auto report = repair_duplicate_files(library());
  ASSERT_TRUE(report.ok()) << report.error().message;
  ASSERT_EQ(report->track_merges.size(), 1u);
  EXPECT_EQ(report->track_merges[0], (TrackMerge{duplicate, keeper}));
  EXPECT_TRUE(report->album_count_deltas.empty());
}

TEST_F(DuplicateFileRepairTest, PathsDifferingInCaseAreTwoFilesEvenUnderAStaleSharedKey) {
  const auto upper = add_file_row(folder(), "/music/Song.flac");
  const auto lower = add_file_row(folder(), "/music/song.flac");
  run("UPDATE files SET path_key = '/music/song.flac'");
  track_for_file(upper, std::nullopt);
  track_for_file(lower, std::nullopt);

  auto report = repair_duplicate_files(library());
  ASSERT_TRUE(report.ok()) << report.error().message;
  EXPECT_EQ(report->files_removed, 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM files"), 2);
  EXPECT_EQ(scalar("SELECT path_key FROM files WHERE id = " + id_text(upper)), "/music/Song.flac");
}

TEST_F(DuplicateFileRepairTest, MissingRowsNeverJoinAGroupAndABlockedIndexKeepsTheReport) {
  const auto present = add_file_row(folder(), "/music/m.flac");
  add_file_row(folder(), "/music/m.flac/", "missing");
  const auto a = add_file_row(folder(), "/music/n.flac");
  add_file_row(folder(), "/music/n.flac/");
  track_for_file(a, std::nullopt);
  testing::EventRecorder events;

  auto report = repair_duplicate_files(library());
  ASSERT_TRUE(report.ok()) << report.error().message;
  EXPECT_EQ(report->files_removed, 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE path_key = '/music/m.flac'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE id = " + id_text(present)), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_files_path_key_unique'"), 0);
  EXPECT_EQ(events.count("[library] dedupe removed albums=0 files=1"), 1u);
}

TEST_F(DuplicateFileRepairTest, CatalogueWithoutDuplicatesGivesAnEmptyReport) {
  track(album("A"));
  testing::EventRecorder events;
  auto report = repair_duplicate_files(library());
  ASSERT_TRUE(report.ok()) << report.error().message;
  EXPECT_EQ(report->files_removed, 0u);
  EXPECT_TRUE(report->track_merges.empty());
  EXPECT_TRUE(report->album_count_deltas.empty());
  EXPECT_EQ(events.count("[library] dedupe removed albums=0 files=0"), 1u);
}

}  // namespace
}  // namespace corvane::local::scanner::dedupe
