// The text side of the OpenHome playlist client: argument escaping, the NewId of an Insert
// answer, and the URI as the completion log line may show it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "renderers/openhome/openhome_playlist.hpp"

namespace corvane::openhome {
namespace {

TEST(OpenHomeXmlEscape, escapes_each_special_character_once_ampersand_first) {
  EXPECT_EQ(xml_escape(R"(a&b<c>d"e'f)"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
  // Already escaped DIDL is escaped as a whole: its entities get one more level, no less.
  EXPECT_EQ(xml_escape("<dc:title>A &amp; B</dc:title>"), "&lt;dc:title&gt;A &amp;amp; B&lt;/dc:title&gt;");
  EXPECT_EQ(xml_escape("Björk – ünïcode"), "Björk – ünïcode");
}

TEST(OpenHomeExtractXmlValue, gives_raw_text_of_the_first_bare_element) {
  EXPECT_EQ(extract_xml_value("<a><NewId> 5 </NewId><NewId>6</NewId></a>", "NewId"), " 5 ");
  EXPECT_EQ(extract_xml_value("<NewId>&amp;</NewId>", "NewId"), "&amp;");
  EXPECT_EQ(extract_xml_value("<NewId/>", "NewId"), std::nullopt);
  EXPECT_EQ(extract_xml_value("<u:NewId>5</u:NewId>", "NewId"), std::nullopt);
  EXPECT_EQ(extract_xml_value("<NewId>5", "NewId"), std::nullopt);
}

TEST(OpenHomeInsertAnswer, new_id_is_read_strictly_and_falls_back_to_one) {
  const std::vector<std::pair<std::string, std::uint32_t>> cases = {
      {"<u:InsertResponse><NewId>42</NewId></u:InsertResponse>", 42},
      {"<NewId>+7</NewId>", 7},
      {"<NewId>0</NewId>", 0},
      {"<NewId>4294967295</NewId>", 4294967295u},
      {"<u:InsertResponse></u:InsertResponse>", 1},
      {"<NewId> 42 </NewId>", 1},
      {"<NewId>42x</NewId>", 1},
      {"<NewId></NewId>", 1},
      {"<NewId>+</NewId>", 1},
      {"<NewId>-3</NewId>", 1},
      {"<NewId>++3</NewId>", 1},
      {"<NewId>4294967296</NewId>", 1},
  };
  for (const auto& [answer, expected] : cases) EXPECT_EQ(new_id_of_insert_answer(answer), expected) << answer;
}

TEST(OpenHomeUriForLog, removes_stream_secrets_before_cutting_to_80_bytes) {
  const auto proxy = uri_for_log("http://192.168.1.5:8888/stream/abc123/SECRETTOKEN/track.flac?token=QUERYSECRET");
  EXPECT_EQ(proxy.find("SECRETTOKEN"), std::string::npos) << proxy;
  EXPECT_EQ(proxy.find("QUERYSECRET"), std::string::npos) << proxy;
  EXPECT_TRUE(proxy.starts_with("http://192.168.1.5:8888/stream/abc123/")) << proxy;

  const auto signed_cloud = uri_for_log("https://cdn.example/a.flac?exp=1700000000&sig=SIGNATURE");
  EXPECT_EQ(signed_cloud, "https://cdn.example/a.flac?exp=[redacted]&sig=[redacted]");

  const std::string long_path = "http://h/" + std::string(100, 'a');
  EXPECT_EQ(uri_for_log(long_path), long_path.substr(0, 80));

  // "é" occupies bytes 79 and 80: the cut falls inside it and drops it whole.
  const std::string accented = "http://h/" + std::string(70, 'b') + "é.flac";
  EXPECT_EQ(uri_for_log(accented), accented.substr(0, 79));
}

}  // namespace
}  // namespace corvane::openhome
