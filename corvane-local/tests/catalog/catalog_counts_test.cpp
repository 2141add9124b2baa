#include "corvane-local/catalog/catalog_counts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/engine_fixture.hpp"

namespace corvane::local {
namespace {

using testing::EngineTest;

class CatalogCounts : public EngineTest {
 protected:
  std::int64_t add_album(const std::string& title, const std::string& identity_key, std::int64_t track_count) {
    return exec_insert(
        "INSERT INTO albums(title, sort_title, created_at, updated_at, identity_key, track_count) VALUES ('" + title +
        "', '" + title + "', 'x', 'x', '" + identity_key + "', " + std::to_string(track_count) + ")");
  }

  // A track on `album` whose file has `extension`, with the track's own container and codec.
  void add_track(std::int64_t album, const std::string& extension, const std::string& container,
                 const std::string& codec) {
    const std::int64_t file = add_file_row(folder_, "/m/" + std::to_string(++files_));
    exec_insert("UPDATE files SET extension = '" + extension + "' WHERE id = " + std::to_string(file));
    exec_insert("INSERT INTO tracks(file_id, title, sort_title, album_id, status, container, codec) VALUES (" +
                std::to_string(file) + ", 't', 't', " + std::to_string(album) + ", 'present', '" + container +
                "', '" + codec + "')");
  }

  std::int64_t folder_ = 0;
  int files_ = 0;
};

TEST_F(CatalogCounts, tracks_count_by_format_from_extension_then_container_then_codec) {
  folder_ = add_folder_row("/m");
  const std::int64_t album = add_album("Blue", "blue", 7);
  add_track(album, "flac", "", "");
  add_track(album, " FLAC ", "ogg", "");
  add_track(album, "", "flac", "mp3");
  add_track(album, "aif", "", "");
  add_track(album, "", "", "aifc");
  add_track(album, "", "", "");
  DbConnectionGuard db = library().connection();
  const auto counted = catalog_counts::count_tracks_by_format(*db);
  ASSERT_FALSE(counted.failure) << counted.failure->error.message;
  std::vector<std::pair<std::string, std::int64_t>> formats;
  for (const auto& row : counted.rows) {
    ASSERT_TRUE(row.ok()) << row.error().message;
    formats.emplace_back(row->format, row->count);
  }
  EXPECT_EQ(formats, (std::vector<std::pair<std::string, std::int64_t>>{{"FLAC", 3}, {"AIFF", 2}, {"UNKNOWN", 1}}));
}

TEST_F(CatalogCounts, canonical_albums_are_the_first_with_tracks_of_each_identity) {
  folder_ = add_folder_row("/m");
  const std::int64_t first = add_album("Blue", "blue", 1);
  const std::int64_t second = add_album("Blue (again)", "blue", 1);
  const std::int64_t other = add_album("Red", "red", 1);
  add_album("Empty", "empty", 0);
  for (const std::int64_t album : {first, second, other}) add_track(album, "flac", "", "");
  DbConnectionGuard db = library().connection();
  EXPECT_EQ(*catalog_counts::count_canonical_albums(*db), 2);
}

}  // namespace
}  // namespace corvane::local
