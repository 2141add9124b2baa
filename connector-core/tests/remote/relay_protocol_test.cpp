#include <gtest/gtest.h>

#include "remote/relay_protocol.hpp"
#include "remote/relay_session.hpp"

namespace corvane::zelto_bridge {
namespace {

TEST(RelayProtocolTest, url_values_are_percent_encoded_so_none_can_add_a_query_key) {
  EXPECT_EQ(build_ws_url({"api.example.test:8443", "eyJ.a-b_c", "", "host-1"}),
            "wss://api.example.test:8443/?token=eyJ.a-b_c&userId=&deviceId=host-1"
            "&deviceType=desktop-connector-bridge");
  const std::string url = build_ws_url({"api.example.test", "t&userId=evil", "u 1/#", "m=2"});
  EXPECT_EQ(url, "wss://api.example.test/?token=t%26userId%3Devil&userId=u%201%2F%23&deviceId=m%3D2"
                 "&deviceType=desktop-connector-bridge");
}

TEST(RelayProtocolTest, the_init_frame_names_this_bridge_with_sorted_keys) {
  EXPECT_EQ(build_init_frame("zelto_1", "host-1", 1700000000123).dump(),
            R"({"handler":"transport","id":"zelto_1","payload":{"bridgeId":"host-1","clientInstanceId":"host-1-bridge",)"
            R"("cmd":"init","device":{"deviceType":"desktop-connector","formFactor":"desktop","platform":"linux",)"
            R"("tier":"standard"},"isBridge":true,"protocolVersion":1},"ts":1700000000123,"type":"command","v":1})");
}

TEST(RelayProtocolTest, only_a_successful_response_to_this_init_id_is_the_acknowledgement) {
  struct Case {
    const char* text;
    bool is_ack;
  };
  const Case cases[] = {
      {R"({"type":"response","id":"zelto_1","payload":{"success":true}})", true},
      {R"({"id":"zelto_1","payload":{"success":true,"x":1},"type":"response","extra":[1]})", true},
      {R"({"type":"response","id":"zelto_1","payload":{"success":false}})", false},
      {R"({"type":"response","id":"zelto_2","payload":{"success":true}})", false},
      {R"({"type":"response","id":"zelto_1","payload":{"success":"true"}})", false},
      {R"({"type":"response","id":"zelto_1","payload":{"success":1}})", false},
      {R"({"type":"response","id":"zelto_1"})", false},
      {R"({"type":"response","id":"zelto_1","payload":true})", false},
      {R"({"type":"command","id":"zelto_1","payload":{"success":true}})", false},
      {R"({"type":"response","id":1,"payload":{"success":true}})", false},
      {R"({"type":"response","id":"zelto_1","id":"zelto_1","payload":{"success":true}})", false},
      {R"(["response"])", false},
      {"not json", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_init_ack(c.text, "zelto_1"), c.is_ack) << c.text;
}

TEST(RelayProtocolTest, a_refused_upgrade_keeps_its_status_and_at_most_1_kib_of_redacted_body) {
  EXPECT_EQ(upgrade_refusal_text(401, "Unauthorized", std::string("bad token")),
            R"(websocket HTTP 401 Unauthorized body=Some("bad token"))");
  EXPECT_EQ(upgrade_refusal_text(500, "Internal Server Error", std::nullopt),
            "websocket HTTP 500 Internal Server Error body=None");
  EXPECT_EQ(upgrade_refusal_text(403, "Forbidden", std::string("a\"b\nc")), R"(websocket HTTP 403 Forbidden body=Some("a\"b\nc"))");

  const std::string echoed = upgrade_refusal_text(400, "Bad Request", std::string("GET /?token=secret-value&userId=u"));
  EXPECT_EQ(echoed.find("secret-value"), std::string::npos) << echoed;

  const std::string huge = upgrade_refusal_text(502, "Bad Gateway", std::string(100'000, 'x'));
  EXPECT_LT(huge.size(), 1024u + 64u);
  EXPECT_NE(huge.find(std::string(1024, 'x')), std::string::npos);
  EXPECT_EQ(upgrade_refusal_text(502, "Bad Gateway", std::string(1025, 'y')),
            "websocket HTTP 502 Bad Gateway body=Some(\"" + std::string(1024, 'y') + "\")");
}

TEST(RelayProtocolTest, a_close_without_a_frame_reads_as_1000_no_close_frame) {
  const auto superseded = close_frame_summary(4410, "bridge superseded");
  EXPECT_EQ(superseded.code, 4410);
  EXPECT_EQ(superseded.reason, "bridge superseded");
  for (const auto code : {std::optional<std::uint16_t>(), std::optional<std::uint16_t>(0)}) {
    const auto none = close_frame_summary(code, "");
    EXPECT_EQ(none.code, 1000);
    EXPECT_EQ(none.reason, "no_close_frame");
  }
}

// The app runs its sessions on these; the peer test runs the same session on shorter ones.
TEST(RelaySessionTimingsTest, a_session_keeps_the_relays_timings) {
  using namespace std::chrono_literals;
  const RelaySessionTimings timings;
  EXPECT_EQ(timings.upgrade_limit, 15s);
  EXPECT_EQ(timings.init_ack_limit, 10s);
  EXPECT_EQ(timings.keepalive_period, 45s);
  EXPECT_EQ(timings.close_drain, 250ms);
}

}  // namespace
}  // namespace corvane::zelto_bridge
