#include "common/ascii.hpp"

#include <string>

#include <gtest/gtest.h>

namespace corvane::ascii {
namespace {

TEST(Ascii, trimming_removes_only_the_named_set_at_the_ends) {
  struct Case {
    std::string text;
    std::string_view set;
    std::string trimmed;
    std::string start_trimmed;
    std::string end_trimmed;
  };
  const Case cases[] = {
      {"  a b\t", kBlank, "a b", "a b\t", "  a b"},
      // Line breaks stay for the HTTP blank set: a header value never silently loses them.
      {"\r\n a \r\n", kBlank, "\r\n a \r\n", "\r\n a \r\n", "\r\n a \r\n"},
      {"\r\n a \r\n", kBlankAndLineBreaks, "a", "a \r\n", "\r\n a"},
      // Vertical tab and form feed are white space for C's isspace, not for XML.
      {"\v\fa\f\v", kBlankAndLineBreaks, "\v\fa\f\v", "\v\fa\f\v", "\v\fa\f\v"},
      {"\v\f a\t\r\n", kWhitespace, "a", "a\t\r\n", "\v\f a"},
      {" \t\r\n\v\f", kWhitespace, "", "", ""},
      {"", kWhitespace, "", "", ""},
      // Bytes past ASCII (here a UTF-8 no-break space) are never white space here.
      {"\xC2\xA0x\xC2\xA0", kWhitespace, "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},
      {std::string("\0a\0", 3), kWhitespace, std::string("\0a\0", 3), std::string("\0a\0", 3),
       std::string("\0a\0", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim(c.text, c.set), c.trimmed) << c.text;
    EXPECT_EQ(trim_start(c.text, c.set), c.start_trimmed) << c.text;
    EXPECT_EQ(trim_end(c.text, c.set), c.end_trimmed) << c.text;
    EXPECT_EQ(is_blank(c.text, c.set), c.trimmed.empty()) << c.text;
  }
  EXPECT_EQ(trim(" \f x \f "), "x");
}

TEST(Ascii, a_blank_text_trims_to_an_empty_view_inside_it) {
  const std::string text = "   ";
  const std::string_view trimmed = trim(text);
  EXPECT_TRUE(trimmed.empty());
  EXPECT_GE(trimmed.data(), text.data());
  EXPECT_LE(trimmed.data(), text.data() + text.size());
}

TEST(Ascii, case_rules_touch_only_the_ascii_letters) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Length", "content-length", true},
      {"UPNP:ROOTDEVICE", "upnp:rootdevice", true},
      {"ab", "abc", false},
      {"", "", true},
      // '@' and '`' sit next to the letters; '[' and '{' differ by the case bit too.
      {"@[", "`{", false},
      // Latin-1 and UTF-8 letters are not folded.
      {"\xC9", "\xE9", false},
      {"\xC3\x89", "\xC3\xA9", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(lower(c.a) == lower(c.b), c.equal) << c.a << " / " << c.b;
  }
  EXPECT_EQ(lower("MiXeD 09 @[`{ \xC3\x89"), "mixed 09 @[`{ \xC3\x89");
  EXPECT_TRUE(istarts_with("HTTP/1.1 200 OK", "http/"));
  EXPECT_FALSE(istarts_with("HTT", "http"));
  EXPECT_TRUE(iends_with("track.FLAC", ".flac"));
  EXPECT_FALSE(iends_with("flac", ".flac"));
  EXPECT_TRUE(is_digit('0') && is_digit('9'));
  EXPECT_FALSE(is_digit('/') || is_digit(':') || is_digit('\xD9'));
}

TEST(Ascii, digits_at_reads_a_fixed_width_number_or_nothing) {
  EXPECT_EQ(digits_at("2024-05-01", 0, 4), 2024);
  EXPECT_EQ(digits_at("2024-05-01", 5, 2), 5);
  EXPECT_EQ(digits_at("2024-05-01", 8, 2), 1);
  EXPECT_EQ(digits_at("2024-05-01", 3, 2), std::nullopt);
  EXPECT_EQ(digits_at("2024-05-01", 9, 2), std::nullopt);
  EXPECT_EQ(digits_at("12", 2, 0), 0);
}

}  // namespace
}  // namespace corvane::ascii
