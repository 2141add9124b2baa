#include "renderers/raat/sood_datagram.hpp"

#include <gtest/gtest.h>

#include "discovery/sood_query.hpp"

namespace corvane::raat {
namespace {

std::string property(const std::string& name, const std::string& value) {
  std::string out(1, static_cast<char>(name.size()));
  out += name;
  out.push_back(static_cast<char>(value.size() >> 8));
  out.push_back(static_cast<char>(value.size() & 0xff));
  return out + value;
}

std::string answer(const std::string& properties) { return std::string("SOOD\x02R", 6) + properties; }

TEST(SoodFields, reads_properties_until_one_runs_past_the_end) {
  const auto fields = parse_sood_fields(
      as_bytes(answer(property("name", "Den") + property("tcp_port", "9200") + property("model", "X"))));
  EXPECT_EQ(fields, (SoodFields{{"name", "Den"}, {"tcp_port", "9200"}, {"model", "X"}}));

  // The value of the last property claims 100 bytes: it and only it is dropped.
  auto truncated = answer(property("name", "Den") + property("model", "X"));
  truncated[truncated.size() - 2] = 100;
  EXPECT_EQ(parse_sood_fields(as_bytes(truncated)), (SoodFields{{"name", "Den"}}));
}

TEST(SoodFields, later_duplicates_win_and_empty_or_broken_names_are_dropped) {
  const auto fields = parse_sood_fields(as_bytes(answer(property("name", "A") + property("name", "B") +
                                                        property("", "x") + property("\xff", "y") +
                                                        property("bad", "\xc3"))));
  EXPECT_EQ(fields, (SoodFields{{"name", "B"}, {"bad", ""}}));
}

TEST(SoodFields, not_a_sood_datagram_gives_nothing) {
  for (const std::string& datagram : {std::string(), std::string("SOOD\x02R", 6), std::string("SOAP\x02R\x01n", 8),
                                     std::string("SOO")}) {
    EXPECT_TRUE(parse_sood_fields(as_bytes(datagram)).empty());
    EXPECT_FALSE(parse_sood_response(as_bytes(datagram)).has_value());
  }
}

TEST(SoodPort, property_then_text_line_then_nothing) {
  struct Case {
    std::string datagram;
    std::optional<std::uint16_t> port;
  };
  const std::vector<Case> cases = {
      {answer(property("tcp_port", "+9200")), 9200},
      {answer(property("tcp_port", "70000")), std::nullopt},
      {answer(property("tcp_port", "-1")), std::nullopt},
      {answer(property("tcp_port", "")), std::nullopt},
      {answer(property("tcp_port", "92 00")), std::nullopt},
      {answer(property("tcp_port", "x") + property("tcp_port", "9300")), 9300},
      {answer(std::string("\ntcp_port= 9400 \n")), 9400},
      {answer(std::string("\0tcp_port=abc\0tcp_port=9500", 27)), 9500},
      {answer(property("name", "no port")), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_sood_response(as_bytes(c.datagram)), c.port) << c.datagram;
}

TEST(SoodAnswer, only_version_two_answers_count) {
  EXPECT_TRUE(is_sood_answer(as_bytes(answer(""))));
  EXPECT_FALSE(is_sood_answer(as_bytes(std::string("SOOD\x03R", 6))));
  EXPECT_FALSE(is_sood_answer(as_bytes(std::string("SOOD\x02Q", 6))));
  EXPECT_FALSE(is_sood_answer(as_bytes(std::string("XOOD\x02R", 6))));
  // Our own query, heard back through multicast loopback, is no answer.
  const auto query = build_sood_query();
  EXPECT_FALSE(is_sood_answer(query));
  EXPECT_EQ(parse_sood_fields(query).at("service_id"), "5e2042ad-9bc5-4508-be92-ff68f19bdc93");
}

}  // namespace
}  // namespace corvane::raat
