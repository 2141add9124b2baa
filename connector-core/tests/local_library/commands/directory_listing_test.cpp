// The folder browser's listing on a real tree: which entries show, how music is spotted,
// the order, the key order of each entry and the errors.

#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "local_library/commands/directory_entries.hpp"
#include "local_library/local_library_test_support.hpp"

namespace corvane::local_library::commands {
namespace {

namespace fs = std::filesystem;

class DirectoryListingTest : public local_library_test::DataDirTest {
 protected:
  nlohmann::ordered_json listed(const fs::path& path) {
    auto text = list_directory(path.string());
    EXPECT_TRUE(text.ok()) << text.error().message;
    return text.ok() ? nlohmann::ordered_json::parse(*text) : nlohmann::ordered_json::array();
  }
  static std::vector<std::string> names(const nlohmann::ordered_json& entries) {
    std::vector<std::string> out;
    for (const auto& entry : entries) out.push_back(entry["name"]);
    return out;
  }
};

TEST_F(DirectoryListingTest, lists_sub_folders_and_links_to_folders_once_sorted_by_name) {
  const fs::path top = make_dir("top");
  fs::create_directories(top / "beta");
  fs::create_directories(top / "Alpha");
  fs::create_directories(top / "alpha");  // another folder here, not a spelling of "Alpha"
  fs::create_directories(top / ".hidden");
  write_text(top / "song.flac", "x");
  fs::create_directory_symlink(top / "beta", top / "gamma-link");  // the same folder again
  fs::create_directory_symlink(top / "nowhere", top / "broken");
  fs::create_symlink(top / "song.flac", top / "file-link");
  fs::create_directory_symlink(make_dir("elsewhere"), top / "delta");

  const auto entries = listed(top);
  // Names equal but for case keep the order the folder gives them.
  auto listed_names = names(entries);
  ASSERT_EQ(listed_names.size(), 4u);
  std::sort(listed_names.begin(), listed_names.begin() + 2);
  EXPECT_EQ(listed_names, (std::vector<std::string>{"Alpha", "alpha", "beta", "delta"}));
  for (const auto& entry : entries) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : entry.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "path", "is_dir", "has_music", "modified"}));
    EXPECT_TRUE(entry["is_dir"].get<bool>());
    EXPECT_GT(entry["modified"].get<std::uint64_t>(), 1'000'000'000'000u) << "milliseconds";
  }
  EXPECT_EQ(entries[3]["path"], fs::canonical(root_ / "elsewhere").string()) << "a link shows its folder's real path";
  // Both commands' answers are this one listing.
  EXPECT_EQ(list_directory("  " + top.string() + "  ").value(), list_directory(top.string()).value());
}

TEST_F(DirectoryListingTest, music_is_a_name_whose_last_extension_is_an_audio_one) {
  const fs::path top = make_dir("top");
  struct Case {
    std::string folder;
    std::vector<std::string> files;
    bool has_music;
  };
  const std::vector<Case> cases = {
      {"upper", {"cover.jpg", "01 Song.FLAC"}, true},
      {"no-dot", {"flac"}, true},
      {"double", {"notes.flac.txt"}, false},
      {"empty", {}, false},
      {"opus", {"a.opus"}, true},
  };
  for (const auto& c : cases) {
    fs::create_directories(top / c.folder);
    for (const auto& file : c.files) write_text(top / c.folder / file, "x");
  }
  for (const auto& entry : listed(top)) {
    const std::string name = entry["name"];
    const auto found = std::find_if(cases.begin(), cases.end(), [&](const Case& c) { return c.folder == name; });
    ASSERT_NE(found, cases.end()) << name;
    EXPECT_EQ(entry["has_music"].get<bool>(), found->has_music) << name;
  }
  EXPECT_TRUE(folder_has_music(top / "upper"));
}

TEST_F(DirectoryListingTest, errors_name_the_folder_that_cannot_be_listed) {
  auto missing = list_directory((root_ / "missing").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().message.starts_with("Cannot access directory '" + (root_ / "missing").string() + "': "))
      << missing.error().message;
  write_text(root_ / "plain.txt", "x");
  auto file = list_directory((root_ / "plain.txt").string());
  ASSERT_FALSE(file.ok());
  EXPECT_TRUE(file.error().message.starts_with("Cannot read directory: ")) << file.error().message;
  auto volumes = list_directory("   ");
  ASSERT_TRUE(volumes.ok()) << volumes.error().message;
  EXPECT_TRUE(nlohmann::json::parse(*volumes).is_array());
}

}  // namespace
}  // namespace corvane::local_library::commands
