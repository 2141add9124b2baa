#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/engine_fixture.hpp"
#include "corvane-local/error.hpp"
#include "corvane-local/scanner/change_detection.hpp"

namespace corvane::local::scanner::change_detection {
namespace {

using DirTreeStore = testing::EngineTest;
using Dirs = std::map<std::string, DirEntrySnapshot>;

Dirs dirs_of(const StoredDirTree& tree) {
  Dirs out;
  for (const StoredDir& dir : tree.dirs()) out.emplace(std::string(dir.key), DirEntrySnapshot{dir.modified_ns});
  return out;
}

class StoredValue : public DirTreeStore {
 protected:
  void put_value(const std::string& value_sql) {
    exec_insert("INSERT INTO library_meta(key, value) VALUES ('scan_dir_tree:9', " + value_sql +
                ") ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  }
  std::string value_type() { return scalar("SELECT typeof(value) FROM library_meta WHERE key = 'scan_dir_tree:9'"); }
};

TEST_F(DirTreeStore, a_stored_snapshot_loads_back_and_replaces_the_previous_one) {
  auto none = load_stored_dir_tree(library(), 4);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  DirTreeSnapshot first;
  first.entries[""] = {1'704'067'200'000'000'000};
  first.recorded_at = "t1";
  ASSERT_TRUE(store_dir_tree_snapshot(library(), 4, first).ok());
  DirTreeSnapshot second;
  second.entries[""] = {1'704'153'600'000'000'000};
  second.entries["Artist/Album \xEF\xBF\xBD"] = {1'704'153'600'500'000'000};
  second.entries["Artist/Album \xEF\xBF\xBD/Disc 1"] = {-1};
  second.recorded_at = "2024-01-02T00:00:01+00:00";
  ASSERT_TRUE(store_dir_tree_snapshot(library(), 4, second).ok());

  auto loaded = load_stored_dir_tree(library(), 4);
  ASSERT_TRUE(loaded.ok() && loaded->has_value()) << (loaded.ok() ? "none" : loaded.error().message);
  EXPECT_EQ(dirs_of(**loaded), second.entries);
  EXPECT_EQ((*loaded)->recorded_at(), second.recorded_at);
}

TEST(DirTreeForm, any_names_round_trip) {
  const std::vector<Dirs> cases = {
      {},
      {{"", {0}}},
      {{"a \"quoted\" \\ name", {1}}, {"tab\there\x01", {2}}, {"bad \xFF bytes", {3}}},
      {{"A", {4}}, {"A/B", {5}}, {"A\xC3\xA9", {6}}, {"B", {7}}, {std::string(300, 'x'), {8}}},
  };
  for (const Dirs& dirs : cases) {
    DirTreeSnapshot snapshot{dirs, "t"};
    auto tree = decode_dir_tree(encode_dir_tree(snapshot));
    ASSERT_TRUE(tree.ok()) << tree.error().message;
    EXPECT_EQ(dirs_of(*tree), dirs);
    EXPECT_EQ(tree->recorded_at(), "t");
  }
}

TEST(DirTreeForm, a_torn_changed_or_foreign_value_is_refused) {
  DirTreeSnapshot snapshot{{{"", {1}}, {"A", {2}}, {"A/B", {3}}}, "t"};
  const std::vector<std::uint8_t> whole = encode_dir_tree(snapshot);
  std::vector<std::vector<std::uint8_t>> bad;
  // Cut anywhere, including just before and inside the checksum.
  for (std::size_t length : {std::size_t{0}, std::size_t{4}, std::size_t{20}, whole.size() / 2, whole.size() - 33,
                             whole.size() - 1}) {
    bad.emplace_back(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
  }
  // A flipped bit in the marker, the version, a time, a key's length, the checksum.
  for (std::size_t at : {std::size_t{0}, std::size_t{4}, whole.size() - 40, whole.size() - 45, whole.size() - 1}) {
    bad.push_back(whole);
    bad.back()[at] ^= 0x01;
  }
  // Extra bytes after it, and text that is no stored tree.
  bad.push_back(whole);
  bad.back().push_back(0);
  const std::string json = "{\"entries\":{},\"recorded_at\":\"t\"}";
  bad.emplace_back(json.begin(), json.end());
  for (std::size_t i = 0; i < bad.size(); ++i) {
    EXPECT_FALSE(decode_dir_tree(bad[i]).ok()) << "case " << i;
  }
}

TEST_F(StoredValue, a_damaged_stored_value_is_an_error_naming_the_folder) {
  ASSERT_TRUE(store_dir_tree_snapshot(library(), 9, DirTreeSnapshot{{{"", {1}}, {"A", {2}}}, "t"}).ok());
  const std::vector<std::string> bad = {
      "(SELECT substr(value, 1, length(value) - 1) FROM library_meta WHERE key = 'scan_dir_tree:9')",  // torn
      "x'00'",
      "42",
      "'not json'",
      "'[]'",
      "'{\"recorded_at\":\"t\"}'",
      "'{\"entries\":{}}'",
      "'{\"entries\":{\"a\":{}},\"recorded_at\":\"t\"}'",
      "'{\"entries\":{\"a\":1},\"recorded_at\":\"t\"}'",
      "'{\"entries\":[],\"recorded_at\":\"t\"}'",
      "'{\"entries\":{},\"recorded_at\":1}'",
      "'{\"entries\":{\"a\":{\"modified_at\":{}}},\"recorded_at\":\"t\"}'",
      "'{\"entries\":{\"a\":{\"modified_at\":\"yesterday\"}},\"recorded_at\":\"t\"}'",
      "'{\"entries\":{\"a\":[]},\"recorded_at\":\"t\"}'",
      "'{\"entries\":{\"a\":{\"modified_at\":\"2024-01-01T00:00:00+00:00\"},\"a\":{\"modified_at\":\"2024-01-01T00:00:00+00:00\"}},\"recorded_at\":\"t\"}'",
      "'{\"entries\":{},\"recorded_at\":\"t\",\"x\":{\"y\":1,\"y\":2}}'",
      "'{\"entries\":{},\"recorded_at\":\"t\"} trailing'",
  };
  for (const std::string& value : bad) {
    put_value(value);
    auto loaded = load_stored_dir_tree(library(), 9);
    ASSERT_FALSE(loaded.ok()) << value;
    EXPECT_EQ(loaded.error().message.rfind("invalid dir tree for folder 9: ", 0), 0u) << loaded.error().message;
    EXPECT_EQ(loaded.error().code, error_code::kMigration) << value;
  }
}

TEST_F(StoredValue, a_tree_stored_as_json_text_is_read_once_and_stored_again_in_the_stored_form) {
  // Unknown members are ignored; times keep their nanoseconds whatever their offset.
  put_value(
      "'{\"extra\":[{\"entries\":[]}],\"entries\":{\"a\":{\"x\":{\"modified_at\":1},"
      "\"modified_at\":\"2023-11-14T22:13:20.000000001+00:00\",\"y\":[1,[2]]},"
      "\"b\":{\"modified_at\":\"2023-11-15T00:13:20+02:00\"}},"
      "\"recorded_at\":\"t\",\"more\":{\"recorded_at\":2}}'");
  const Dirs expected = {{"a", {1'700'000'000'000'000'001}}, {"b", {1'700'000'000'000'000'000}}};
  auto loaded = load_stored_dir_tree(library(), 9);
  ASSERT_TRUE(loaded.ok() && loaded->has_value()) << (loaded.ok() ? "none" : loaded.error().message);
  EXPECT_EQ(dirs_of(**loaded), expected);
  EXPECT_EQ((*loaded)->recorded_at(), "t");

  EXPECT_EQ(value_type(), "blob");
  auto again = load_stored_dir_tree(library(), 9);
  ASSERT_TRUE(again.ok() && again->has_value());
  EXPECT_EQ(dirs_of(**again), expected);
}

}  // namespace
}  // namespace corvane::local::scanner::change_detection
