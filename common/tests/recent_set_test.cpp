#include "common/recent_set.hpp"

#include <string>

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(RecentSet, forgets_the_least_recently_seen_key_beyond_its_capacity) {
  RecentSet seen(3);
  EXPECT_TRUE(seen.insert("a"));
  EXPECT_TRUE(seen.insert("b"));
  EXPECT_TRUE(seen.insert("c"));
  EXPECT_FALSE(seen.insert("a"));  // seen again: now the most recent
  EXPECT_TRUE(seen.insert("d"));   // "b" goes, the oldest
  EXPECT_FALSE(seen.contains("b"));
  EXPECT_TRUE(seen.contains("a"));
  EXPECT_TRUE(seen.contains("c"));
  EXPECT_TRUE(seen.insert("b"));  // forgotten, so new again
  EXPECT_EQ(seen.size(), 3u);
}

TEST(RecentSet, a_flood_of_distinct_keys_stays_within_the_capacity) {
  RecentSet seen(100);
  for (int i = 0; i < 20000; ++i) seen.insert("http://10.0.0.9:" + std::to_string(i) + "/d.xml");
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_TRUE(seen.contains("http://10.0.0.9:19999/d.xml"));
  EXPECT_FALSE(seen.contains("http://10.0.0.9:0/d.xml"));
}

}  // namespace
}  // namespace corvane
