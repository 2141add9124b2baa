#include "corvane-local/paths.hpp"

#include <gtest/gtest.h>

namespace corvane::local::paths {
namespace {

TEST(PathKeys, keys_keep_case_blanks_and_backslashes_and_drop_trailing_slashes) {
  struct Case {
    std::string path;
    std::string key;
  };
  const Case cases[] = {
      {"/Music/A.flac", "/Music/A.flac"},
      {"/music/a.flac", "/music/a.flac"},
      {"/mnt/nas/Musik/", "/mnt/nas/Musik"},
      {"/", ""},
      {"///", ""},
      {" /music/x.flac ", " /music/x.flac "},
      {"/music/back\\slash.flac", "/music/back\\slash.flac"},
      {"/MUSIK/ΣΊΣΥΦΟΣ.flac", "/MUSIK/ΣΊΣΥΦΟΣ.flac"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_path_key(c.path), c.key) << c.path;
  EXPECT_NE(canonical_path_key("/Music/A.flac"), canonical_path_key("/music/a.flac"));
}

TEST(PathKeys, storage_form_is_the_path_as_given_with_invalid_utf8_replaced) {
  EXPECT_EQ(storage_path_string_from_lossy("C:\\Music\\A.flac"), "C:\\Music\\A.flac");
  EXPECT_EQ(storage_path_string_from_lossy("/Music/Album/"), "/Music/Album/");
  EXPECT_EQ(storage_path_string(std::filesystem::path(std::string("/m/a\xff.flac"))),
            "/m/a\xEF\xBF\xBD.flac");
  // A truncated sequence is one replacement character, as everywhere else.
  EXPECT_EQ(utf8_lossy("\xC3\xA9\xE2\x82"), "\xC3\xA9\xEF\xBF\xBD");
}

TEST(PathKeys, parent_key_is_the_folder_or_the_key_itself) {
  EXPECT_EQ(parent_canonical_key("/music/artist/album/01.flac"), "/music/artist/album");
  EXPECT_EQ(parent_canonical_key("/music/"), "/");
  EXPECT_EQ(parent_canonical_key("album"), "album");
  EXPECT_EQ(parent_canonical_key("//"), "");
}

}  // namespace
}  // namespace corvane::local::paths
