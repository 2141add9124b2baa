#include "local_library/sources/library_path_util.hpp"

#include "local_library/local_library_test_support.hpp"

namespace corvane::library_path_util {
namespace {

using local_library_test::DataDirTest;

TEST(LibraryPathUtil, identity_keys_keep_case_and_drop_trailing_slashes) {
  EXPECT_EQ(path_identity_key("/home/A/Music/"), "/home/A/Music");
  EXPECT_EQ(path_identity_key("///"), "");
  struct Case {
    const char* path;
    const char* root;
    bool under;
  };
  for (const Case& c : {Case{"/a/b", "/a", true}, Case{"/a", "/a/", true}, Case{"/ab", "/a", false},
                        Case{"/a/b", "/A", false}, Case{"/x", "/", false}, Case{"/music/a", "/Music", false}}) {
    EXPECT_EQ(path_is_same_or_under(c.path, c.root), c.under) << c.path << " under " << c.root;
  }
}

TEST(LibraryPathUtil, unicode_white_space_is_trimmed) {
  EXPECT_EQ(trim_unicode_whitespace("\xc2\xa0 /m \t\xe3\x80\x80"), "/m");
  EXPECT_EQ(trim_unicode_whitespace(" \xe2\x80\x89"), "");
}

class LibraryPathFsTest : public DataDirTest {};

TEST_F(LibraryPathFsTest, real_path_containment_follows_links_and_dot_dot) {
  const auto root = make_dir("lib/root");
  make_dir("lib/root/inner");
  make_dir("lib/outside");
  std::filesystem::create_directory_symlink(root_ / "lib/outside", root / "escape");
  EXPECT_TRUE(real_path_is_inside((root / "inner").string(), root.string()));
  EXPECT_FALSE(real_path_is_inside((root / "escape").string(), root.string()));
  EXPECT_FALSE(real_path_is_inside((root / "inner/../../outside").string(), root.string()));
  EXPECT_FALSE(real_path_is_inside((root / "missing").string(), root.string()));
  EXPECT_FALSE(path_is_same_or_under((root_ / "lib/rootx").string(), root.string()));
}

TEST_F(LibraryPathFsTest, submitted_paths_resolve_dedupe_and_collapse) {
  const auto music = make_dir("Music");
  const auto jazz = make_dir("Music/Jazz");
  EXPECT_TRUE(normalize_submitted_source_paths({"  ", ""})->empty());
  auto missing = normalize_submitted_source_paths({(root_ / "nope").string()});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("Cannot access directory '" + (root_ / "nope").string() + "': "));
  auto twice = normalize_submitted_source_paths({music.string(), music.string() + "/"});
  EXPECT_EQ(*twice, std::vector<std::string>{music.string()});
  auto nested = normalize_submitted_source_paths({jazz.string(), music.string()});
  EXPECT_EQ(*nested, std::vector<std::string>{music.string()});

  std::vector<std::string> albums;
  for (int i = 0; i < 21; ++i) albums.push_back(make_dir("Albums/a" + std::to_string(i)).string());
  EXPECT_EQ(*normalize_submitted_source_paths(albums), std::vector<std::string>{(root_ / "Albums").string()});
  albums.pop_back();
  EXPECT_EQ(normalize_submitted_source_paths(albums)->size(), 20u);
}

TEST_F(LibraryPathFsTest, volumes_list_directories_and_links_but_not_hidden_entries) {
  const auto media = make_dir("media");
  make_dir("media/NAS");
  make_dir("media/.hidden");
  std::filesystem::create_symlink(root_ / "nowhere", media / "Link");
  write_text(media / "file", "x");
  auto volumes = enumerate_volumes_under({media.string(), (root_ / "absent").string()});
  ASSERT_TRUE(volumes);
  ASSERT_EQ(volumes->size(), 2u);
  EXPECT_EQ((*volumes)[0].name, "Link");
  EXPECT_EQ((*volumes)[1].name, "NAS");
  EXPECT_TRUE(is_volume_list_root(" "));
  EXPECT_FALSE(is_volume_list_root("/media"));
}

}  // namespace
}  // namespace corvane::library_path_util
