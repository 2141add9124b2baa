#include "common/json.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvane::json {
namespace {

// Notes each event as one character: { } [ ] for containers, k for a key, ' for a string, s for
// any other value.
struct CountedEvents final : JsonEvents {
  std::string seen;
  std::string stop_at_key;
  bool start_object() override { return note('{'); }
  bool key(std::string& name) override { return note('k') && name != stop_at_key; }
  bool end_object() override { return note('}'); }
  bool start_array() override { return note('['); }
  bool end_array() override { return note(']'); }
  bool string(std::string&) override { return note('\''); }
  bool other_scalar() override { return note('s'); }
  bool note(char event) {
    seen += event;
    return true;
  }
};

TEST(StrictJson, reads_well_formed_documents) {
  auto parsed = parse_strict(R"({"a": [1, {"b": "x"}], "c": {"a": 2}, "é": null})");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_EQ((*parsed)["a"][1]["b"], "x");
  EXPECT_EQ((*parsed)["c"]["a"], 2);  // the same key in different objects is fine

  auto ordered = parse_strict_ordered(R"({"z": 1, "a": 2})");
  ASSERT_TRUE(ordered.ok());
  EXPECT_EQ(ordered->begin().key(), "z");
}

TEST(StrictJson, rejects_what_the_system_treats_as_unreadable) {
  struct Case {
    std::string text;
    std::string expected_error;
  };
  const Case cases[] = {
      {R"({"a": 1, "a": 2})", "invalid JSON: duplicate key \"a\""},
      {R"({"x": {"a": 1, "b": [], "a": 3}})", "invalid JSON: duplicate key \"a\""},
      // Escapes decode to the same key.
      {R"({"a": 1, "\u0061": 2})", "invalid JSON: duplicate key \"a\""},
      {R"([{"k": 1}, {"k": 1, "k": 1}])", "invalid JSON: duplicate key \"k\""},
      {std::string(300, '[') + std::string(300, ']'), "invalid JSON: nesting deeper than 256 levels"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_strict(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error().message, c.expected_error) << c.text;
    EXPECT_FALSE(parse_strict_ordered(c.text).ok()) << c.text;
    CountedEvents events;
    auto read = parse_strict_events(c.text, events);
    ASSERT_FALSE(read.ok()) << c.text;
    EXPECT_EQ(read.error().message, c.expected_error) << c.text;
  }
}

TEST(StrictJson, events_come_in_document_order_and_a_stopping_reader_ends_the_read) {
  CountedEvents events;
  ASSERT_TRUE(parse_strict_events(R"({"a": [1, null, true, "x"], "b": {"c": "y"}})", events).ok());
  EXPECT_EQ(events.seen, "{k[sss']k{k'}}");
  for (const std::string& text : std::vector<std::string>{"{\"a\": }", "{} trailing", std::string(300, '[') + std::string(300, ']')}) {
    CountedEvents malformed;
    auto read = parse_strict_events(text, malformed);
    ASSERT_FALSE(read.ok()) << text;
    EXPECT_EQ(read.error().message.rfind("invalid JSON: ", 0), 0u) << read.error().message;
  }
  CountedEvents stopping;
  stopping.stop_at_key = "b";
  auto stopped = parse_strict_events(R"({"a": 1, "b": 2, "c": 3})", stopping);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message, kStoppedByEvents);
  EXPECT_EQ(stopping.seen, "{ksk");
  EXPECT_EQ(parse_strict_events(R"({"a": "0123456789"})", stopping, 18).error().message,
            "invalid JSON: 19 bytes exceed the limit of 18 bytes");
}

TEST(StrictJson, malformed_input_gets_a_clear_error_with_its_position) {
  for (const std::string text : {"", "{", "{\"a\": }", "[1, 2,]", "{\"a\": 1} trailing", "\"\xff\"",
                                 "// comment\n{}"}) {
    auto parsed = parse_strict(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error().message.rfind("invalid JSON: ", 0), 0u) << parsed.error().message;
    EXPECT_EQ(parsed.error().message.find("[json.exception"), std::string::npos) << parsed.error().message;
  }
  EXPECT_NE(parse_strict("{\"a\": }").error().message.find("line 1, column 7"), std::string::npos);
}

TEST(StrictJson, inputs_over_the_size_cap_are_refused_before_parsing) {
  const std::string text = R"({"a": "0123456789"})";
  EXPECT_TRUE(parse_strict(text, text.size()).ok());
  auto refused = parse_strict(text, text.size() - 1);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "invalid JSON: 19 bytes exceed the limit of 18 bytes");
}

TEST(StrictJson, nesting_up_to_the_limit_is_accepted) {
  const std::string text = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(parse_strict(text).ok());
  const std::string deeper = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  EXPECT_FALSE(parse_strict(deeper).ok());
}

}  // namespace
}  // namespace corvane::json
