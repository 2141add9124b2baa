// Read-side diagnostics: the album-wall duration histogram's buckets, each edge on both sides.

#include <cstdint>
#include <string_view>

#include <gtest/gtest.h>

#include "local_library/reads/read_governance.hpp"

namespace corvane::local_library::read_governance {
namespace {

TEST(AlbumsDurationBuckets, each_bucket_holds_its_upper_edge_and_the_next_begins_one_past_it) {
  struct Case {
    std::uint64_t duration_ms;
    std::string_view bucket;
  };
  const Case cases[] = {
      {0, "0-100ms"},       {100, "0-100ms"},       {101, "101-250ms"}, {250, "101-250ms"},
      {251, "251-500ms"},   {500, "251-500ms"},     {501, "501-1000ms"}, {1000, "501-1000ms"},
      {1001, "1-2s"},       {2000, "1-2s"},         {2001, "2-5s"},      {5000, "2-5s"},
      {5001, "5s+"},        {UINT64_MAX, "5s+"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(get_albums_duration_bucket(c.duration_ms), c.bucket) << c.duration_ms << " ms";
  }
}

}  // namespace
}  // namespace corvane::local_library::read_governance
