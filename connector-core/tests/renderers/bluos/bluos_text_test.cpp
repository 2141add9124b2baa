#include "renderers/bluos/bluos_text.hpp"

#include <gtest/gtest.h>

#include "renderers/bluos/bluos_discovery.hpp"

namespace corvane::bluesound {
namespace {

TEST(BluOsStatus, fields_and_their_defaults) {
  const auto playing = parse_status("<status><state>play</state><secs>12</secs><totlen>200.5</totlen>"
                                    "<volume>150</volume></status>");
  EXPECT_EQ(playing.state, "play");
  EXPECT_EQ(playing.position_ms, 12000u);
  EXPECT_EQ(playing.duration_ms, 200500u);
  EXPECT_EQ(playing.volume, 100);
  EXPECT_EQ(parse_status("<streamSecs>12.5</streamSecs>").position_ms, 12500u);
  EXPECT_EQ(parse_status("<state a=\"1\">play</state>").state, "unknown");
  EXPECT_EQ(parse_status("<volume>+7</volume>").volume, 7);
  EXPECT_FALSE(parse_status("<volume>-3</volume>").volume);
  EXPECT_FALSE(parse_status("<volume>loud</volume>").volume);
  EXPECT_EQ(parse_status("<secs>-4</secs>").position_ms, 0u);
  EXPECT_EQ(parse_status("<secs>nan</secs>").position_ms, 0u);
  EXPECT_EQ(parse_status("<secs>1e300</secs>").position_ms, std::numeric_limits<std::uint64_t>::max());
}

TEST(BluOsIdentity, name_from_element_else_brand_and_model) {
  auto joined = parse_identity(R"(<SyncStatus brand="Bluesound" modelName="NODE"></SyncStatus>)");
  EXPECT_EQ(joined.name, "Bluesound NODE");
  auto contained = parse_identity(R"(<SyncStatus brand="Bluesound" modelName="BLUESOUND NODE"></SyncStatus>)");
  EXPECT_EQ(contained.name, "BLUESOUND NODE");
  auto named = parse_identity(R"(<SyncStatus brand="B"><name> Den </name><modelName>M</modelName></SyncStatus>)");
  EXPECT_EQ(named.name, "Den");
  EXPECT_EQ(named.model, "M");
  EXPECT_FALSE(parse_identity("<html>hello</html>").name);
  EXPECT_EQ(extract_xml_attribute(R"(<SyncStatusX brand='single' id="7">)", "SyncStatus", "id"), "7");
  EXPECT_FALSE(extract_xml_attribute(R"(<SyncStatus brand='single'>)", "SyncStatus", "brand"));
}

TEST(BluOsProbe, only_bluos_documents_count) {
  EXPECT_TRUE(looks_like_bluos("<?xml?><Status>"));
  EXPECT_TRUE(looks_like_bluos("<SyncStatus/>"));
  EXPECT_FALSE(looks_like_bluos("<html><body>router login</body></html>"));
}

TEST(BluOsUrl, only_player_urls_split_into_host_and_target) {
  using Parts = std::optional<std::pair<std::string, std::string>>;
  EXPECT_EQ(split_player_url("http://10.0.0.5:11000/Pause"), (Parts{{"10.0.0.5", "/Pause"}}));
  EXPECT_EQ(split_player_url("http://10.0.0.5:11000/Play?seek=30"), (Parts{{"10.0.0.5", "/Play?seek=30"}}));
  for (const char* url : {"https://10.0.0.5:11000/Pause", "http://10.0.0.5/Pause", "http://10.0.0.5:80/Pause",
                          "http://10.0.0.5:11000", "http://:11000/Pause", "http://a@10.0.0.5:11000/Pause",
                          "http://10.0.0.5:110001/Pause", ""}) {
    EXPECT_FALSE(split_player_url(url)) << url;
  }
}

TEST(BluOsRenderer, record_and_failure_counts) {
  const auto player = build_bluos_renderer("192.168.1.20", {});
  EXPECT_EQ(player.id, "bluesound-192-168-1-20");
  EXPECT_EQ(player.name, "BluOS Player (192.168.1.20)");
  EXPECT_EQ(player.location, "http://192.168.1.20:11000");
  EXPECT_EQ(player.control_url, player.location);
  EXPECT_EQ(player.transport_type, "bluesound");
  EXPECT_TRUE(player.icon_url.empty());
  HealthFailures failures;
  EXPECT_EQ(failures.record_failure("a"), 1);
  EXPECT_EQ(failures.record_failure("a"), 2);
  failures.clear("a");
  EXPECT_EQ(failures.count("a"), 0);
}

}  // namespace
}  // namespace corvane::bluesound
