// The album wall's per-album track summary, gathered in one pass, against the catalogue's own
// SQL definitions of each field (length, best resolution, smallest file path, most frequent
// format, the paths that place the album in a source, attention) on albums built to hit their
// edges: format ties and spellings, blank extensions, a track without a file, a missing
// file, unresolved and resolved scan skips, files in several folders and a folder id with no row.

#include <gtest/gtest.h>

#include "../local_core_test_support.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "local_library/commands/album_track_summary.hpp"
#include "local_library/engine_handle/library_write_init.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/reads/album_source_stamp.hpp"
#include "local_library/writes/catalog_mutation_writer.hpp"

namespace corvane::local_library::commands {
namespace {

struct Expected {
  std::int64_t total_duration = 0;
  std::optional<std::int64_t> bit_depth, sample_rate;
  std::string sample_file_path, format;
  bool needs_attention = false;
};

Expected expected_by_sql(sqlite::Database& db, std::int64_t album_id) {
  auto statement = db.prepare(
      "SELECT (SELECT SUM(COALESCE(t.duration_ms, 0)) FROM tracks t WHERE t.album_id = ?1),\n"
      "(SELECT MAX(t.bit_depth) FROM tracks t WHERE t.album_id = ?1),\n"
      "(SELECT MAX(t.sample_rate) FROM tracks t WHERE t.album_id = ?1),\n"
      "COALESCE((SELECT MIN(f.absolute_path) FROM tracks t LEFT JOIN files f ON f.id = t.file_id WHERE t.album_id = ?1), ''),\n"
      "COALESCE((SELECT UPPER(CASE LOWER(TRIM(fx.extension)) WHEN 'aif' THEN 'aiff' WHEN 'aifc' THEN 'aiff' "
      "ELSE LOWER(TRIM(fx.extension)) END) AS fmt FROM tracks tx JOIN files fx ON fx.id = tx.file_id "
      "WHERE tx.album_id = ?1 AND TRIM(COALESCE(fx.extension, '')) <> '' "
      "GROUP BY fmt ORDER BY COUNT(*) DESC, fmt LIMIT 1), ''),\n"
      "EXISTS (SELECT 1 FROM tracks t JOIN files f ON f.id = t.file_id\n"
      "LEFT JOIN scan_skips ss ON ss.resolved_at IS NULL AND (ss.file_path = f.absolute_path OR ss.file_path = f.path_key)\n"
      "WHERE t.album_id = ?1 AND (f.status IN ('missing', 'error') OR ss.id IS NOT NULL))");
  EXPECT_TRUE(statement.ok());
  EXPECT_TRUE(statement->bind(1, album_id).ok());
  EXPECT_TRUE(*statement->step());
  Expected expected;
  expected.total_duration = statement->get<std::int64_t>(0);
  expected.bit_depth = statement->get<std::optional<std::int64_t>>(1);
  expected.sample_rate = statement->get<std::optional<std::int64_t>>(2);
  expected.sample_file_path = statement->get<std::string>(3);
  expected.format = statement->get<std::string>(4);
  expected.needs_attention = statement->get<bool>(5);
  return expected;
}

class AlbumTrackSummaryTest : public local_core_test::LocalCoreTest {
 protected:
  void SetUp() override {
    LocalCoreTest::SetUp();
    ASSERT_TRUE(ensure_library_read_initialized(core()).ok());
    auto db = open_db(core());
    ASSERT_TRUE(db.ok()) << db.error().message;
    db_.emplace(std::move(*db));
    // Rows that break the references (a track whose file is gone, a file whose folder is
    // gone) are what the one-pass reading must survive.
    run("PRAGMA foreign_keys=OFF");
  }
  void TearDown() override {
    db_.reset();
    LocalCoreTest::TearDown();
  }
  void run(const std::string& sql) { ASSERT_TRUE(db_->exec(sql).ok()) << sql; }

  // Each track: album, duration, bit depth, sample rate, and its file (a dangling reference
  // when the path is empty): folder, path, extension, status.
  struct Track {
    int album;
    std::optional<int> duration, bit_depth, sample_rate;
    int folder;
    std::string path;
    std::string extension;
    std::string status = "present";
  };
  void add_tracks(const std::vector<Track>& tracks) {
    int row = 0;
    for (const Track& track : tracks) {
      ++row;
      int file_id = 1000 + row;  // dangling unless the file is added
      if (!track.path.empty()) {
        file_id = row;
        auto added = db_->execute(
            "INSERT INTO files(id, folder_id, absolute_path, relative_path, file_name, extension, size_bytes, "
            "modified_at, path_key, status) VALUES (?1, ?2, ?3, ?3, ?3, ?4, 1, '2024-01-01T00:00:00Z', lower(?3), ?5)",
            row, track.folder, track.path, track.extension, track.status);
        ASSERT_TRUE(added.ok()) << added.error().message;
      }
      auto added = db_->execute(
          "INSERT INTO tracks(id, file_id, title, sort_title, album_id, duration_ms, bit_depth, sample_rate, created_at, "
          "updated_at) VALUES (?1, ?2, 'T', 'T', ?3, ?4, ?5, ?6, '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')",
          row, file_id, track.album, track.duration, track.bit_depth, track.sample_rate);
      ASSERT_TRUE(added.ok()) << added.error().message;
    }
  }
  std::optional<sqlite::Database> db_;
};

TEST_F(AlbumTrackSummaryTest, one_pass_agrees_with_the_catalogue_definitions_with_and_without_scan_skips) {
  run("INSERT INTO folders(id, path, label) VALUES (1, '/m/A', 'A'), (2, '/m/B', 'B')");
  for (int album = 1; album <= 6; ++album) {
    run("INSERT INTO albums(id, title, sort_title, created_at, updated_at) VALUES (" + std::to_string(album) +
        ", 'Album', 'Album', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')");
  }
  add_tracks({
      // Formats: FLAC wins 2 to 1; a track without a file still counts for length.
      {1, 1000, 16, 44100, 1, "/m/A/1/b.flac", "flac"},
      {1, 2000, 24, 96000, 2, "/m/B/1/a.FLAC", "FLAC"},
      {1, std::nullopt, std::nullopt, std::nullopt, 1, "/m/A/1/c.mp3", "mp3"},
      {1, 500, 32, std::nullopt, 0, "", ""},
      // AIFF spellings against padded and upper-case MP3: a tie, the smaller name wins.
      {2, 1, 16, 44100, 1, "/m/A/2/x.aif", "aif"},
      {2, 1, 16, 44100, 1, "/m/A/2/y.aifc", "AIFC"},
      {2, 1, 16, 44100, 1, "/m/A/2/z.mp3", " mp3 "},
      {2, 1, 16, 44100, 1, "/m/A/2/w.mp3", "MP3"},
      // Blank extensions only; one file missing.
      {3, 10, std::nullopt, std::nullopt, 2, "/m/B/3/a", ""},
      {3, 10, std::nullopt, std::nullopt, 2, "/m/B/3/b", "   ", "missing"},
      {3, 10, std::nullopt, std::nullopt, 2, "/m/B/3/c", " "},
      // Skipped by an unresolved scan skip (by path key) and by a resolved one; a folder id
      // without a row.
      {4, 7, 16, 48000, 1, "/m/A/4/Skipped.flac", "flac"},
      {5, 7, 16, 48000, 9, "/m/C/5/Fixed.flac", "flac"},
  });
  const std::vector<std::int64_t> ids = {1, 2, 3, 4, 5, 6};

  auto check_all = [&](const std::string& stage) {
    SCOPED_TRACE(stage);
    auto summaries = album_track_summaries(*db_, ids);
    ASSERT_TRUE(summaries.ok()) << summaries.error().message;
    EXPECT_FALSE(summaries->contains(6)) << "an album without tracks has no summary";
    auto membership = album_source_stamp::catalog_membership_paths_for_albums(*db_, ids);
    ASSERT_TRUE(membership.ok());
    for (std::int64_t album = 1; album <= 5; ++album) {
      SCOPED_TRACE(album);
      ASSERT_TRUE(summaries->contains(album));
      const AlbumTrackSummary& got = summaries->at(album);
      const Expected want = expected_by_sql(*db_, album);
      EXPECT_EQ(got.total_duration, want.total_duration);
      EXPECT_EQ(got.bit_depth, want.bit_depth);
      EXPECT_EQ(got.sample_rate, want.sample_rate);
      EXPECT_EQ(got.sample_file_path, want.sample_file_path);
      EXPECT_EQ(got.format, want.format);
      EXPECT_EQ(got.needs_attention, want.needs_attention);
      EXPECT_EQ(got.membership_paths, membership->at(album));
    }
  };
  check_all("no scan skips");
  EXPECT_EQ(album_track_summaries(*db_, ids)->at(2).format, "AIFF");
  run("INSERT INTO scan_skips(file_path, category, reason_code, first_seen_at, last_seen_at) "
      "VALUES ('/m/a/4/skipped.flac', 'unreadable', 'r', '0', '0')");
  run("INSERT INTO scan_skips(file_path, category, reason_code, first_seen_at, last_seen_at, resolved_at) "
      "VALUES ('/m/C/5/Fixed.flac', 'unreadable', 'r', '0', '0', '1')");
  check_all("with scan skips");
  EXPECT_TRUE(album_track_summaries(*db_, ids)->at(4).needs_attention);
  EXPECT_FALSE(album_track_summaries(*db_, ids)->at(5).needs_attention);
}

}  // namespace
}  // namespace corvane::local_library::commands
