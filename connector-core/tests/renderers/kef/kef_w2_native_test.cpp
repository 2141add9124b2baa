#include "renderers/kef/kef_w2_native.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace corvane::kef_w2_volume {
namespace {

TEST(KefNativeVolume, replies_read_in_both_shapes_capped_and_checked) {
  struct Case {
    const char* reply;
    std::optional<int> volume;
    const char* error;
  };
  const std::vector<Case> cases = {
      {R"([{"i32_":42,"type":"i32_"}])", 42, ""},
      {R"({"value":[{"value":{"i32_":7}}]})", 7, ""},
      {R"([{"i32_":120}])", 100, ""},
      {R"([{"i32_":-5}])", 0, ""},
      {R"([{"i32_":12.5}])", std::nullopt, R"(KEF player:volume: missing i32_ in {"i32_":12.5})"},
      {R"([{"i32_":18446744073709551615}])", std::nullopt,
       R"(KEF player:volume: missing i32_ in {"i32_":18446744073709551615})"},
      {R"([{"type":"i32_"}])", std::nullopt, R"(KEF player:volume: missing i32_ in {"type":"i32_"})"},
      {"[]", std::nullopt, "KEF player:volume: empty response"},
      {R"({"volume":12})", std::nullopt, R"(KEF API: unexpected JSON shape: {"volume":12})"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_i32_value(nlohmann::json::parse(c.reply), "player:volume");
    if (c.volume) {
      ASSERT_TRUE(parsed) << c.reply;
      EXPECT_EQ(*parsed, *c.volume) << c.reply;
    } else {
      ASSERT_FALSE(parsed) << c.reply;
      EXPECT_EQ(parsed.error().message, c.error);
    }
  }
}

TEST(KefNativeVolume, set_body_keeps_its_member_order_and_caps_the_volume) {
  EXPECT_EQ(set_data_body(150, 1700000000123),
            R"({"_nocache":1700000000123,"path":"player:volume","role":"value","value":{"i32_":100,"type":"i32_"}})");
}

TEST(KefNativeVolume, only_an_address_is_asked) {
  const auto read = get_volume("kef.local/x");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "KEF getData send: builder error: not an IPv4 address");
}

}  // namespace
}  // namespace corvane::kef_w2_volume
