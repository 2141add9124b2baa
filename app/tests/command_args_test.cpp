#include "command_args.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvane::app {
namespace {

CommandInvocation invocation_with(const std::string& name, const std::string& args_json) {
  return CommandInvocation{name, nlohmann::json::parse(args_json), AnswerChannel([](bool, std::string) {}), {}};
}

// The rejection text of decoding `args_json` for `specs`, or "" when it decodes.
std::string rejection_of(const ArgList& specs, const std::string& args_json) {
  const Result<CommandArgs> decoded = decode_command_args(specs, invocation_with("cmd", args_json));
  return decoded ? std::string() : decoded.error().message;
}

Result<std::any> decode_positive(const nlohmann::json& value) {
  if (!value.is_number_integer() || value.get<std::int64_t>() <= 0) return Error("expected a positive count");
  return std::any(value.get<std::int64_t>());
}

}  // namespace

TEST(CommandArgs, each_type_rejects_what_it_cannot_read_with_the_readers_reason) {
  struct Case {
    ArgType type;
    const char* value;
    const char* reason;  // "" when the value decodes
  };
  const Case cases[] = {
      {ArgType::Bool, "true", ""},
      {ArgType::Bool, "1", "invalid type: integer `1`, expected a boolean"},
      {ArgType::Text, "\"on\"", ""},
      {ArgType::Text, "[1]", "invalid type: sequence, expected a string"},
      {ArgType::Text, "{}", "invalid type: map, expected a string"},
      {ArgType::U8, "255", ""},
      {ArgType::U8, "256", "invalid value: integer `256`, expected u8"},
      {ArgType::U16, "-1", "invalid value: integer `-1`, expected u16"},
      {ArgType::U32, "1.5", "invalid type: floating point `1.5`, expected u32"},
      {ArgType::U64, "18446744073709551615", ""},
      {ArgType::I32, "5000000000", "invalid value: integer `5000000000`, expected i32"},
      {ArgType::I32, "-2147483648", ""},
      {ArgType::I64, "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {ArgType::F64, "3", ""},
      {ArgType::F64, "\"3\"", "invalid type: string \"3\", expected f64"},
      {ArgType::Json, "null", ""},
      {ArgType::TextList, "[\"a\",\"b\"]", ""},
      {ArgType::TextList, "\"a\"", "expected a list"},
      {ArgType::TextList, "[\"a\",2]", "expected a list of texts"},
      {ArgType::TextMap, "{\"k\":\"v\"}", ""},
      {ArgType::TextMap, "[]", "invalid type: sequence, expected a map"},
      {ArgType::TextMap, "null", "invalid type: null, expected a map"},
      {ArgType::TextMap, "{\"k\":true}", "invalid type: boolean `true`, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string expected =
        std::string(c.reason).empty() ? std::string() : invalid_args_text("v", "cmd", c.reason);
    EXPECT_EQ(rejection_of({required_arg("v", c.type)}, std::string(R"({"v":)") + c.value + "}"), expected);
  }
}

TEST(CommandArgs, the_first_failing_argument_in_declared_order_is_named) {
  const ArgList specs = {required_arg("id", ArgType::Text), optional_arg("limit", ArgType::I32),
                         required_arg("count", decode_positive)};
  EXPECT_EQ(rejection_of(specs, R"({"limit":5000000000})"),
            "invalid args `id` for command `cmd`: command cmd missing required key id");
  EXPECT_EQ(rejection_of(specs, R"({"id":"a","limit":5000000000,"count":0})"),
            "invalid args `limit` for command `cmd`: invalid value: integer `5000000000`, expected i32");
  EXPECT_EQ(rejection_of(specs, R"({"id":"a","count":0})"),
            "invalid args `count` for command `cmd`: expected a positive count");
  // A null counts as given for a required argument.
  EXPECT_EQ(rejection_of(specs, R"({"id":null})"), "invalid args `id` for command `cmd`: invalid type: null, expected a string");
}

TEST(CommandArgs, the_body_reads_the_values_as_declared) {
  const ArgList specs = {required_arg("id", ArgType::Text),
                         optional_arg("limit", ArgType::U32),
                         optional_arg("title", ArgType::Text),
                         optional_arg_ignoring_mismatch("probe", ArgType::Text),
                         required_arg("paths", ArgType::TextList),
                         optional_arg("count", decode_positive)};
  const Result<CommandArgs> decoded = decode_command_args(
      specs, invocation_with("cmd", R"({"id":"a","limit":7,"title":null,"probe":3,"paths":["x"],"count":2,"extra":1})"));
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(decoded->get<std::string>("id"), "a");
  EXPECT_EQ(decoded->find<std::uint32_t>("limit"), 7u);
  EXPECT_EQ(decoded->find<std::string>("title"), std::nullopt) << "a null optional is not given";
  EXPECT_EQ(decoded->find<std::string>("probe"), std::nullopt) << "a mistyped lenient argument is not given";
  EXPECT_EQ(decoded->get<std::vector<std::string>>("paths"), std::vector<std::string>{"x"});
  EXPECT_EQ(decoded->find<std::int64_t>("count"), 2);

  const Result<CommandArgs> bare = decode_command_args(specs, invocation_with("cmd", R"({"id":"a","paths":[]})"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->find<std::uint32_t>("limit"), std::nullopt);
  EXPECT_EQ(bare->find<std::int64_t>("count"), std::nullopt);
}

}  // namespace corvane::app
