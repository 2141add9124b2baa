#include "lib/icu/unicode_text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace corvane::icu {
namespace {

TEST(UnicodeText, white_space_is_the_unicode_property_in_and_beyond_ascii) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u2003', U'\u3000'}) {
    EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
  }
  // Some libraries count the information separators as space; Unicode does not.
  for (char32_t c : {U'\0', U'\b', U'\x0E', U'\x1C', U'\x1F', U'!', U'a', U'\x7F', U'\u200B', U'\uFEFF'}) {
    EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
  }
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {" \t\r\nAlbum \v\f", "Album"},
      {"\xC2\xA0" "Caf\xC3\xA9 \xE3\x80\x80", "Caf\xC3\xA9"},
      {"\x1C" "a b" "\x1F", "\x1C" "a b" "\x1F"},
      {" \t ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
}

}  // namespace
}  // namespace corvane::icu
