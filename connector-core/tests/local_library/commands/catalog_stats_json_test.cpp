// The catalogue counts as the live and the held statistics answers carry them.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "local_library/commands/catalog_stats.hpp"

namespace corvane::local_library::commands {
namespace {

TEST(CatalogStatsJson, counts_go_out_under_their_names_and_aliases_with_sorted_keys) {
  const struct {
    CatalogStats stats;
    const char* expected;
  } cases[] = {
      {{},
       R"({"albums":0,"albums_all":0,"artists":0,"artists_all":0,"total":0,"total_albums":0,"total_tracks":0,)"
       R"("tracks":0})"},
      {{3, 2, 6, 4, 5},
       R"({"albums":3,"albums_all":4,"artists":2,"artists_all":5,"total":6,"total_albums":3,"total_tracks":6,)"
       R"("tracks":6})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(c.stats).dump(), c.expected);
}

}  // namespace
}  // namespace corvane::local_library::commands
