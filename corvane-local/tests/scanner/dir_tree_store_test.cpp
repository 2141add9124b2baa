#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/engine_fixture.hpp"
#include "corvane-local/scanner/change_detection.hpp"

namespace corvane::local::scanner::change_detection {
namespace {

using DirTreeStore = testing::EngineTest;

TEST_F(DirTreeStore, a_stored_snapshot_loads_back_and_replaces_the_previous_one) {
  auto none = load_stored_dir_tree(library(), 4);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  DirTreeSnapshot first;
  first.entries[""] = {"2024-01-01T00:00:00+00:00"};
  first.recorded_at = "t1";
  ASSERT_TRUE(store_dir_tree_snapshot(library(), 4, first).ok());
  DirTreeSnapshot second;
  second.entries[""] = {"2024-01-02T00:00:00+00:00"};
  second.entries["Artist/Album \xEF\xBF\xBD"] = {"2024-01-02T00:00:00.5+00:00"};
  second.recorded_at = "2024-01-02T00:00:01+00:00";
  ASSERT_TRUE(store_dir_tree_snapshot(library(), 4, second).ok());

  EXPECT_EQ(scalar("SELECT value FROM library_meta WHERE key = 'scan_dir_tree:4'"),
            "{\"entries\":{\"\":{\"modified_at\":\"2024-01-02T00:00:00+00:00\"},"
            "\"Artist/Album \xEF\xBF\xBD\":{\"modified_at\":\"2024-01-02T00:00:00.5+00:00\"}},"
            "\"recorded_at\":\"2024-01-02T00:00:01+00:00\"}");
  auto loaded = load_stored_dir_tree(library(), 4);
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_EQ((*loaded)->entries, second.entries);
  EXPECT_EQ((*loaded)->recorded_at, second.recorded_at);
}

TEST_F(DirTreeStore, names_that_need_escaping_are_stored_as_json_text_and_load_back) {
  struct Case {
    std::map<std::string, DirEntrySnapshot> entries;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {{}, "{\"entries\":{},\"recorded_at\":\"t\"}"},
      {{{"a \"quoted\" \\ name", {"m\"1"}}, {"tab\there\x01", {"m2"}}},
       "{\"entries\":{\"a \\\"quoted\\\" \\\\ name\":{\"modified_at\":\"m\\\"1\"},"
       "\"tab\\there\\u0001\":{\"modified_at\":\"m2\"}},\"recorded_at\":\"t\"}"},
  };
  for (const Case& c : cases) {
    DirTreeSnapshot snapshot;
    snapshot.entries = c.entries;
    snapshot.recorded_at = "t";
    ASSERT_TRUE(store_dir_tree_snapshot(library(), 5, snapshot).ok());
    EXPECT_EQ(scalar("SELECT value FROM library_meta WHERE key = 'scan_dir_tree:5'"), c.stored);
    auto loaded = load_stored_dir_tree(library(), 5);
    ASSERT_TRUE(loaded.ok() && loaded->has_value());
    EXPECT_EQ((*loaded)->entries, c.entries);
  }
  // A name that is not UTF-8 text is refused, not stored damaged.
  DirTreeSnapshot broken;
  broken.entries["bad \xFF name"] = {"m"};
  broken.recorded_at = "t";
  EXPECT_FALSE(store_dir_tree_snapshot(library(), 5, broken).ok());
}

TEST_F(DirTreeStore, a_value_that_does_not_decode_is_an_error_naming_the_folder) {
  const std::vector<std::string> bad = {
      "not json",
      "[]",
      "{\"recorded_at\":\"t\"}",
      "{\"entries\":{}}",
      "{\"entries\":{\"a\":{}},\"recorded_at\":\"t\"}",
      "{\"entries\":{\"a\":1},\"recorded_at\":\"t\"}",
      "{\"entries\":[],\"recorded_at\":\"t\"}",
      "{\"entries\":{},\"recorded_at\":1}",
      "{\"entries\":{\"a\":{\"modified_at\":{}}},\"recorded_at\":\"t\"}",
      "{\"entries\":{\"a\":[]},\"recorded_at\":\"t\"}",
      "{\"entries\":{\"a\":{\"modified_at\":\"m\"},\"a\":{\"modified_at\":\"n\"}},\"recorded_at\":\"t\"}",
      "{\"entries\":{\"a\":{\"modified_at\":\"m\",\"modified_at\":\"n\"}},\"recorded_at\":\"t\"}",
      "{\"entries\":{},\"recorded_at\":\"t\",\"x\":{\"y\":1,\"y\":2}}",
      "{\"entries\":{},\"recorded_at\":\"t\"} trailing",
  };
  for (const std::string& value : bad) {
    {
      auto db = library().connection();
      ASSERT_TRUE(db->execute("INSERT INTO library_meta(key, value) VALUES ('scan_dir_tree:9', ?1) "
                              "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                              value)
                      .ok());
    }
    auto loaded = load_stored_dir_tree(library(), 9);
    ASSERT_FALSE(loaded.ok()) << value;
    EXPECT_EQ(loaded.error().message.rfind("invalid dir tree JSON for folder 9: ", 0), 0u)
        << loaded.error().message;
  }
  // Unknown members are ignored.
  {
    auto db = library().connection();
    ASSERT_TRUE(db->execute("UPDATE library_meta SET value = ?1 WHERE key = 'scan_dir_tree:9'",
                            "{\"extra\":[{\"entries\":[]}],\"entries\":{\"a\":{\"x\":{\"modified_at\":1},"
                            "\"modified_at\":\"m\",\"y\":[1,[2]]},\"b\":{\"modified_at\":\"n\"}},"
                            "\"recorded_at\":\"t\",\"more\":{\"recorded_at\":2}}")
                    .ok());
  }
  auto loaded = load_stored_dir_tree(library(), 9);
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_EQ((*loaded)->entries, (std::map<std::string, DirEntrySnapshot>{{"a", {"m"}}, {"b", {"n"}}}));
  EXPECT_EQ((*loaded)->recorded_at, "t");
}

}  // namespace
}  // namespace corvane::local::scanner::change_detection
