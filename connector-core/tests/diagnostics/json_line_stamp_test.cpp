#include "diagnostics/json_line_stamp.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::diagnostics_export {
namespace {

struct StampCase {
  std::string name;
  std::string line;
  std::optional<std::string> stamp;  // what the full parse reads
  bool quick_decides;
};

std::string nested_arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The quick pass answers for a line only as the full parse does; lines it cannot vouch for,
// valid or not, are left to the parser.
TEST(JsonLineStamp, the_quick_pass_agrees_with_the_full_parse_on_every_line_it_decides) {
  const std::string stamp = "2026-12-19T17:27:00.123+00:00";
  const std::vector<StampCase> cases = {
      {"diagnostic event", R"({"cat":"discovery","data":{"ip":"10.0.0.7","n":7},"level":"info","msg":"renderer seen","ts":")" + stamp + R"("})", stamp, true},
      {"ts a number", R"({"ts":1777000000})", std::nullopt, true},
      {"ts missing", R"({"msg":"x","ok":true,"gone":null,"off":false,"list":[1,-2.5,"a",{}]})", std::nullopt, true},
      {"empty object", "{}", std::nullopt, true},
      {"ts nested only", R"({"data":{"ts":"a"},"more":[{"ts":"b"}]})", std::nullopt, true},
      {"ts after a nested ts", R"({"a":[{"ts":"x"}],"ts":"b"})", "b", true},
      {"ts repeated", R"({"ts":"a","ts":"b"})", "b", true},
      {"ts repeated, last null", R"({"ts":"a","ts":null})", std::nullopt, true},
      {"ts repeated, last an array", R"({"ts":"a","ts":["c"]})", std::nullopt, true},
      {"ts an object", R"({"ts":{"ts":"a"}})", std::nullopt, true},
      {"whitespace around tokens", "{ \"ts\" :\t\"a\" , \"n\" : 0 }  \t", "a", true},
      {"number of 300 digits", R"({"n":)" + std::string(300, '9') + R"(,"ts":"a"})", "a", true},
      {"64 levels deep", R"({"a":)" + nested_arrays(63) + R"(,"ts":"a"})", "a", true},
      // Valid, but outside the plain form: the parser decides.
      {"escaped value", R"({"ts":"2026\u002d12"})", "2026-12", false},
      {"escaped key", R"({"t\u0073":"a"})", "a", false},
      {"non-ASCII text", "{\"msg\":\"caf\xc3\xa9\",\"ts\":\"a\"}", "a", false},
      {"exponent", R"({"n":1e5,"ts":"a"})", "a", false},
      {"65 levels deep", R"({"a":)" + nested_arrays(64) + R"(,"ts":"a"})", "a", false},
      // Invalid: no stamp, and never decided by the quick pass.
      {"trailing text", R"({"ts":"a"} more)", std::nullopt, false},
      {"two objects", R"({"ts":"a"}{"ts":"b"})", std::nullopt, false},
      {"cut short", R"({"ts":"a","msg":"x)", std::nullopt, false},
      {"trailing comma", R"({"ts":"a",})", std::nullopt, false},
      {"missing colon", R"({"ts" "a"})", std::nullopt, false},
      {"single quotes", R"({'ts':'a'})", std::nullopt, false},
      {"leading zero", R"({"n":01,"ts":"a"})", std::nullopt, false},
      {"bare minus", R"({"n":-,"ts":"a"})", std::nullopt, false},
      {"dot without digits", R"({"n":1.,"ts":"a"})", std::nullopt, false},
      {"misspelt literal", R"({"ok":tru,"ts":"a"})", std::nullopt, false},
      {"top-level array", R"([{"ts":"a"}])", std::nullopt, false},
      {"tab inside a string", "{\"msg\":\"a\tb\",\"ts\":\"a\"}", std::nullopt, false},
      {"broken UTF-8", "{\"msg\":\"\xff\",\"ts\":\"a\"}", std::nullopt, false},
      {"number too large for a double", R"({"n":1e400,"ts":"a"})", std::nullopt, false},
      {"integer too large for a double", R"({"n":)" + std::string(400, '9') + R"(,"ts":"a"})", std::nullopt, false},
      // The parser takes a NUL byte for the end of its input: what follows is never read.
      {"NUL after the object", std::string("{\"ts\":\"a\"}\0 more", 16), "a", false},
  };
  for (const StampCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parsed_top_level_stamp(c.line), c.stamp);
    const QuickStampScan quick = quick_top_level_stamp(c.line);
    EXPECT_EQ(quick.decided, c.quick_decides);
    if (quick.decided) {
      EXPECT_EQ(quick.stamp ? std::optional<std::string>(*quick.stamp) : std::nullopt, c.stamp);
    }
  }
}

}  // namespace
}  // namespace corvane::diagnostics_export
