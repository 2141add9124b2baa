#include "renderers/raat/raat_frame.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace corvane::raat {
namespace {

// A program's requests carry ids 1, 2, ... of its own; another program numbers from 1 too.
TEST(RaatFrame, get_info_request_frame_and_keepalive) {
  raat_code_signing::RaatRequestIds ids;
  raat_code_signing::RaatRequestIds other_program;
  const auto first = build_request(ids, R"({"request":"get_info"})");
  const auto second = build_request(ids, R"({"request":"get_info"})");
  ASSERT_EQ(first.size(), 34u);
  EXPECT_EQ(std::vector<std::uint8_t>(first.begin(), first.begin() + 8),
            (std::vector<std::uint8_t>{0x00, 0x00, 0x00, 0x22, 0x80, 0x00, 0x00, 0x01}));
  EXPECT_EQ(read_u32_be(std::span(first).subspan<8, 4>()), 1u);
  EXPECT_EQ(read_u32_be(std::span(second).subspan<8, 4>()), 2u);
  const auto elsewhere = build_request(other_program, R"({"request":"get_info"})");
  EXPECT_EQ(read_u32_be(std::span(elsewhere).subspan<8, 4>()), 1u);
  const auto keepalive = build_begin_keepalive();
  EXPECT_EQ(read_u32_be(std::span(keepalive).subspan<0, 4>()), 16u);
  EXPECT_EQ(read_u32_be(std::span(keepalive).subspan<4, 4>()), kFrameBeginKeepalive);
}

TEST(RaatFrame, body_starts_at_the_json_or_after_one_status_byte) {
  const std::vector<std::uint8_t> header = {0, 0, 0, 12, 0x80, 0, 0, 2, 0, 0, 0, 7};
  auto with = [&header](std::string tail) {
    auto frame = header;
    frame.insert(frame.end(), tail.begin(), tail.end());
    return frame;
  };
  EXPECT_EQ(frame_body(header), "");
  EXPECT_EQ(frame_body(with("{\"a\":1}")), "{\"a\":1}");
  EXPECT_EQ(frame_body(with(std::string("\0{\"a\":1}", 8))), "{\"a\":1}");
  EXPECT_EQ(frame_body(with("x")), "");
}

TEST(RaatFrame, value_search_prefers_the_own_member_then_goes_depth_first) {
  EXPECT_EQ(find_value_field(nlohmann::json::parse(R"({"a":{"value":3},"value":"x"})")), 3.0);
  EXPECT_EQ(find_value_field(nlohmann::json::parse(R"([1,{"value":-2.5}])")), -2.5);
  EXPECT_FALSE(find_value_field(nlohmann::json::parse(R"({"value":"7"})")).has_value());
  EXPECT_EQ(find_value_field(nlohmann::json::parse(R"({"b":{"value":2},"a":[{"value":1}]})")), 1.0);
}

TEST(RaatFrame, volume_requests_carry_the_script_digest) {
  const auto request = nlohmann::json::parse(load_script_request(42));
  EXPECT_EQ(request["script"], "raat.volume.set_volume(42)");
  EXPECT_EQ(request["sha256"].get<std::string>().size(), 64u);
  EXPECT_EQ(update_volume_request(7), R"({"request":"update_volume","value":7})");
}

}  // namespace
}  // namespace corvane::raat
