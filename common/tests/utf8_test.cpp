#include "common/utf8.hpp"

#include <string>

#include <gtest/gtest.h>

namespace corvane::utf8 {
namespace {

TEST(Utf8, validity_and_lossy_repair_follow_the_maximal_subpart_rule) {
  struct Case {
    std::string input;
    bool valid;
    std::string repaired;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain ascii", true, "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5", true, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5"},
      {"a\xFF" "b", false, "a" + r + "b"},
      // A truncated three-byte sequence is one replacement, not two.
      {"x\xE2\x82", false, "x" + r},
      {"\xE2\x82y", false, r + "y"},
      // Overlong forms and surrogates are invalid, each byte its own subpart.
      {"\xC0\xAF", false, r + r},
      {"\xED\xA0\x80", false, r + r + r},
      {"\xF4\x90\x80\x80", false, r + r + r + r},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.input), c.valid) << c.input;
    EXPECT_EQ(to_valid_utf8(c.input), c.repaired) << c.input;
  }
}

}  // namespace
}  // namespace corvane::utf8
