#include "common/utf8.hpp"

#include <string>
#include <tuple>
#include <utility>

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

// ASCII is checked a word at a time: a sequence must be judged the same at every offset to
// those words, and in the bytes after the last whole word.
TEST(Utf8, validity_is_the_same_wherever_a_sequence_falls_after_ascii) {
  for (std::size_t offset = 0; offset < 20; ++offset) {
    SCOPED_TRACE(offset);
    const std::string ascii(offset, 'a');
    EXPECT_FALSE(is_valid_utf8(ascii + "\xFF" + "then plain text"));
    EXPECT_FALSE(is_valid_utf8(ascii + "\xE2\x82"));
    EXPECT_FALSE(is_valid_utf8(ascii + "\xED\xA0\x80" + ascii));
    EXPECT_TRUE(is_valid_utf8(ascii + "\xE2\x82\xAC" + ascii));
    EXPECT_TRUE(is_valid_utf8(ascii));
  }
}

TEST(Utf8, well_formed_length_is_the_whole_sequence_at_the_front_or_nothing) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 0},
      {"ab", 1},
      {"\xC3\xA9x", 2},
      {"\xE2\x82\xAC", 3},
      {"\xF0\x9F\x8E\xB5!", 4},
      {"\xE2\x82", 0},          // truncated
      {"\xE2\x28\xA1", 0},      // a later byte is no continuation
      {"\x80", 0},              // a lone continuation
      {"\xC0\xAF", 0},          // overlong
      {"\xE0\x80\xAF", 0},      // overlong
      {"\xED\xA0\x80", 0},      // a surrogate
      {"\xF4\x90\x80\x80", 0},  // past U+10FFFF
  };
  for (const auto& [input, length] : cases) EXPECT_EQ(well_formed_length(input), length) << input;
}

TEST(Utf8, first_code_points_counts_characters_not_bytes) {
  const std::tuple<std::string, std::size_t, std::string> cases[] = {
      {"abc", 2, "ab"},
      {"abc", 3, "abc"},
      {"abc", 9, "abc"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5z", 3, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5"},
      {"\xC3\xA9x", 1, "\xC3\xA9"},
      {"abc", 0, ""},
      {"", 4, ""},
  };
  for (const auto& [text, count, expected] : cases) EXPECT_EQ(first_code_points(text, count), expected) << text;
}

}  // namespace
}  // namespace corvane::utf8
