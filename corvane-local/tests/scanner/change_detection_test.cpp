#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "corvane-local/scanner/change_detection.hpp"
#include "corvane-local/scanner/mtime_tolerance.hpp"
#include "support/test_support.hpp"
#include "support/without_file_privileges.hpp"

namespace corvane::local::scanner {
namespace {

namespace fs = std::filesystem;
using change_detection::capture_dir_tree_snapshot;
using change_detection::DirTreeSnapshot;
using change_detection::StoredDirTree;

// The changed subtrees against `snapshot` as it reads back once stored.
Result<std::vector<fs::path>> changed_subtrees_against(const fs::path& root, const DirTreeSnapshot& snapshot) {
  auto stored = change_detection::decode_dir_tree(change_detection::encode_dir_tree(snapshot));
  if (!stored) return std::move(stored).error();
  return change_detection::find_changed_subtree_roots(root, *stored);
}

void set_mtime(const fs::path& path, time_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::vector<std::string> keys(const DirTreeSnapshot& snapshot) {
  std::vector<std::string> out;
  for (const auto& [key, entry] : snapshot.entries) out.push_back(key);
  return out;
}

class DirTree : public ::testing::Test {
 protected:
  testing::TempDir temp;
  fs::path root() const { return temp.path() / "Music"; }
  // Every directory gets the same old time, so only later touches count as changes.
  void settle() {
    set_mtime(root(), 1700000000);
    for (const auto& entry : fs::recursive_directory_iterator(root())) {
      if (entry.is_directory() && !entry.is_symlink()) set_mtime(entry.path(), 1700000000);
    }
  }
};

TEST_F(DirTree, capture_records_visible_directories_and_follows_links_once) {
  fs::create_directories(root() / "A" / "Sub");
  fs::create_directories(root() / ".git" / "objects");
  fs::create_directories(temp.path() / "Elsewhere" / "Deep");
  fs::create_directory_symlink(temp.path() / "Elsewhere", root() / "Linked");
  fs::create_directory_symlink(root(), root() / "A" / "Loop");  // a cycle back to the root
  // Files, a link to a file and a dangling link are no directories.
  std::ofstream(root() / "A" / "01 Song.flac") << "fLaC";
  std::ofstream(temp.path() / "Elsewhere" / "cover.jpg") << "jpeg";
  fs::create_symlink(temp.path() / "Elsewhere" / "cover.jpg", root() / "A" / "cover.jpg");
  fs::create_symlink(temp.path() / "nowhere", root() / "A" / "Dangling");
  settle();

  auto snapshot = capture_dir_tree_snapshot(root());
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().message;
  EXPECT_EQ(keys(*snapshot), (std::vector<std::string>{"", "A", "A/Sub", "Linked", "Linked/Deep"}));
  EXPECT_EQ(snapshot->entries.at("A").modified_ns, 1'700'000'000'000'000'000);
  EXPECT_FALSE(snapshot->recorded_at.empty());

  auto flat = capture_dir_tree_snapshot(root() / "A" / "Sub");
  ASSERT_TRUE(flat.ok());
  EXPECT_EQ(keys(*flat), std::vector<std::string>{""});

  auto missing = capture_dir_tree_snapshot(temp.path() / "gone");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message.rfind("I/O error at " + (temp.path() / "gone").native(), 0),
            0u);
}

TEST_F(DirTree, capture_keys_names_that_are_not_utf8_as_lossy_text) {
  // A name is hidden only when it is valid UTF-8 starting with '.'; broken bytes become U+FFFD
  // name by name, also where a broken sequence ends the name before a '/'.
  for (const char* dir : {"\xff", ".\xfe/Inner", "A/\xc3/B", ".hidden/Inside"}) {
    fs::create_directories(root() / dir);
  }
  auto snapshot = capture_dir_tree_snapshot(root());
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().message;
  EXPECT_EQ(keys(*snapshot), (std::vector<std::string>{"", ".\xEF\xBF\xBD", ".\xEF\xBF\xBD/Inner", "A",
                                                       "A/\xEF\xBF\xBD", "A/\xEF\xBF\xBD/B",
                                                       "\xEF\xBF\xBD"}));
}

TEST_F(DirTree, capture_goes_below_the_directories_it_keeps_open) {
  // Deeper than the directories held open at once, with a link at the bottom.
  fs::path deepest = root();
  std::string deepest_key;
  for (int level = 0; level < 150; ++level) {
    deepest /= "d";
    deepest_key += deepest_key.empty() ? "d" : "/d";
  }
  fs::create_directories(deepest);
  fs::create_directories(temp.path() / "Elsewhere" / "Sub");
  fs::create_directory_symlink(temp.path() / "Elsewhere", deepest / "Out");
  set_mtime(temp.path() / "Elsewhere" / "Sub", 1700000000);

  auto snapshot = capture_dir_tree_snapshot(root());
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().message;
  EXPECT_EQ(snapshot->entries.size(), 153u);
  ASSERT_TRUE(snapshot->entries.contains(deepest_key + "/Out/Sub"));
  EXPECT_EQ(snapshot->entries.at(deepest_key + "/Out/Sub").modified_ns, 1'700'000'000'000'000'000);
}

TEST_F(DirTree, capture_lists_a_directory_whose_entries_take_several_reads) {
  // Far more names than one read of the listing holds, beside files that are no directories.
  const std::string padding(80, 'n');
  for (int i = 0; i < 1200; ++i) {
    fs::create_directories(root() / "Wide" / (padding + std::to_string(i)));
    std::ofstream(root() / "Wide" / (padding + "file" + std::to_string(i))) << "x";
  }
  auto snapshot = capture_dir_tree_snapshot(root());
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().message;
  EXPECT_EQ(snapshot->entries.size(), 1202u);
  EXPECT_TRUE(snapshot->entries.contains("Wide/" + padding + "1199"));
}

TEST_F(DirTree, capture_fails_on_a_directory_below_the_root_it_cannot_open) {
  fs::create_directories(root() / "A" / "Locked" / "Inside");
  fs::permissions(root() / "A" / "Locked", fs::perms::owner_exec);  // can be looked at, not read
  corvane::testing::run_without_file_privileges([&] {
    auto snapshot = capture_dir_tree_snapshot(root());
    ASSERT_FALSE(snapshot.ok());
    EXPECT_EQ(snapshot.error().message.rfind("I/O error at " + (root() / "A" / "Locked").native(), 0), 0u)
        << snapshot.error().message;
  });
  fs::permissions(root() / "A" / "Locked", fs::perms::owner_all);
}

TEST_F(DirTree, changed_subtrees_are_the_outermost_changed_directories) {
  for (const char* dir : {"A/Old", "AB", "C/D/E", "F", ".hidden"}) {
    fs::create_directories(root() / dir);
  }
  settle();
  auto stored = capture_dir_tree_snapshot(root());
  ASSERT_TRUE(stored.ok());

  fs::create_directory(root() / "A" / "New");  // A's time changes too; A covers A/New
  set_mtime(root() / "AB", 1800000000);
  set_mtime(root() / "C" / "D" / "E", 1800000000);
  fs::create_directory(root() / ".hidden" / "inside");
  set_mtime(root() / ".hidden", 1700000000);
  set_mtime(root(), 1700000000);

  auto changed = changed_subtrees_against(root(), *stored);
  ASSERT_TRUE(changed.ok()) << changed.error().message;
  EXPECT_EQ(*changed, (std::vector<fs::path>{root() / "A", root() / "AB", root() / "C/D/E"}));

  // A changed root covers only itself.
  set_mtime(root(), 1800000000);
  changed = changed_subtrees_against(root(), *stored);
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(changed->front(), root());
  EXPECT_EQ(changed->size(), 4u);

  // Without a stored tree every directory is changed: the root and each top-level subtree.
  changed = changed_subtrees_against(root(), DirTreeSnapshot{});
  ASSERT_TRUE(changed.ok());
  ASSERT_FALSE(changed->empty());
  EXPECT_EQ(changed->front(), root());
  std::vector<fs::path> sorted = *changed;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<fs::path>{root(), root() / "A", root() / "AB", root() / "C",
                                           root() / "F"}));
}

TEST(SubtreeScope, table_of_paths) {
  const std::vector<std::string> roots = {"/m/A/"};
  EXPECT_TRUE(change_detection::path_in_subtree_scope("/m/A/x.flac", roots));
  EXPECT_TRUE(change_detection::path_in_subtree_scope("/m/A/", roots));
  EXPECT_FALSE(change_detection::path_in_subtree_scope("/m/AB/x.flac", roots));
  EXPECT_FALSE(change_detection::path_in_subtree_scope("/m/a/x.flac", roots));
  EXPECT_TRUE(change_detection::path_in_subtree_scope("/m/B", {"/m/A", "/m/B"}));
  EXPECT_TRUE(change_detection::path_in_subtree_scope("/anything", {}));
}

TEST(MtimeTolerance, table_of_times) {
  struct Case {
    const char* stored;
    const char* current;
    const char* path;
    bool match;
  };
  const std::vector<Case> cases = {
      {"2024-05-01T10:00:00+00:00", "2024-05-01T10:00:02.900+00:00", "/m/a.flac", true},
      {"2024-05-01T10:00:02.900+00:00", "2024-05-01T10:00:00+00:00", "/m/a.flac", true},
      {"2024-05-01T10:00:00+00:00", "2024-05-01T10:00:03+00:00", "/m/a.flac", false},
      {"2024-05-01T12:00:00+02:00", "2024-05-01T10:00:01Z", "/m/a.flac", true},
      {"not a time", "not a time", "/m/a.flac", true},
      {"not a time", "2024-05-01T10:00:00+00:00", "/m/a.flac", false},
      {"2024-05-01T10:00:00", "2024-05-01T10:00:00+00:00", "/m/a.flac", false},
      {"2024-02-30T10:00:00+00:00", "2024-03-01T10:00:00+00:00", "/m/a.flac", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mtime_tolerance::mtimes_match_for_path(c.stored, c.current, c.path), c.match)
        << c.stored << " vs " << c.current;
  }
}

}  // namespace
}  // namespace corvane::local::scanner
