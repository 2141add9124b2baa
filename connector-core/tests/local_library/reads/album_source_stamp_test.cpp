#include "local_library/reads/album_source_stamp.hpp"

#include <gtest/gtest.h>

#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/local_core_test_support.hpp"

namespace corvane::local_library::album_source_stamp {
namespace {

sources::LibrarySource source(std::string id, std::string path) {
  sources::LibrarySource made;
  made.id = std::move(id);
  made.path = std::move(path);
  return made;
}

TEST(AlbumSourceStamp, keys_keep_case_and_names_and_drop_trailing_separators) {
  EXPECT_EQ(membership_key("/media/Music/"), "/media/Music");
  EXPECT_EQ(membership_key("/media/ Music "), "/media/ Music ");
  EXPECT_EQ(membership_key("///"), "");
  EXPECT_EQ(membership_key(""), "");
}

TEST(AlbumSourceStamp, the_innermost_exact_root_wins) {
  const std::vector<sources::LibrarySource> sources = {
      source("outer", "/media/Music"), source("inner", "/media/Music/Jazz/"), source("archive", "/media/Music Archive"),
      source("lower", "/media/music"), source("root", "/"), source("twin", "/media/Music")};
  const std::vector<std::pair<std::vector<std::string>, std::optional<std::string>>> cases = {
      {{"/media/Music/Rock/a.flac"}, "outer"},
      {{"/media/Music/Jazz", "/media/Music/Jazz/b.flac"}, "inner"},
      {{"/media/Music Archive/c.flac"}, "archive"},
      {{"/media/music/d.flac"}, "lower"},
      {{"/media/Music2/e.flac"}, std::nullopt},
      {{"/elsewhere/f.flac"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& [paths, expected] : cases) {
    EXPECT_EQ(source_id_for_catalog_paths(paths, sources), expected) << (paths.empty() ? "(none)" : paths.front());
  }
}

class MembershipTest : public local_core_test::LocalCoreTest {};

TEST_F(MembershipTest, paths_are_gathered_per_album_in_chunks) {
  auto engine = local_core_adapter::local_core(core());
  ASSERT_TRUE(engine.ok()) << engine.error().message;
  auto ran = (*engine)->with_write_connection([](sqlite::Database& db) {
    return db.exec(
        "INSERT INTO folders(id, path, created_at, updated_at) VALUES (1, '/m/A', 'x', 'x');"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) "
        "INSERT INTO albums(id, title, sort_title, identity_key, created_at, updated_at) SELECT i, 'T' || i, 't', 'k' || i, 'x', 'x' FROM n;"
        "INSERT INTO files(id, folder_id, absolute_path, path_key, relative_path, file_name, extension, size_bytes, modified_at) "
        "VALUES (1, 1, '/m/A/1.flac', '/m/A/1.flac', '1.flac', '1.flac', 'flac', 1, 'x'), (2, 1, '/m/A/2.flac', '/m/A/2.flac', '2.flac', '2.flac', 'flac', 1, 'x'),"
        "(3, 1, '/m/B/3.flac', '/m/B/3.flac', '3.flac', '3.flac', 'flac', 1, 'x');"
        "INSERT INTO tracks(id, file_id, title, sort_title, album_id, created_at, updated_at) VALUES (1, 1, 'a', 'a', 7, 'x', 'x'), "
        "(2, 2, 'b', 'b', 7, 'x', 'x'), (3, 3, 'c', 'c', 1150, 'x', 'x')");
  });
  ASSERT_TRUE(ran.ok()) << ran.error().message;
  std::vector<std::int64_t> ids;
  for (std::int64_t id = 1; id <= 1200; ++id) ids.push_back(id);
  auto map = (*engine)->with_write_connection([&](sqlite::Database& db) { return catalog_membership_paths_for_albums(db, ids); });
  ASSERT_TRUE(map.ok()) << map.error().message;
  EXPECT_EQ(map->size(), 2u);
  EXPECT_EQ((*map)[7], (std::vector<std::string>{"/m/A", "/m/A/1.flac", "/m/A/2.flac"}));
  EXPECT_EQ((*map)[1150], (std::vector<std::string>{"/m/A", "/m/B/3.flac"}));
}

}  // namespace
}  // namespace corvane::local_library::album_source_stamp
