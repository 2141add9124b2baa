#include "renderers/bluos/bluos_play.hpp"

#include <gtest/gtest.h>

namespace corvane::bluesound {
namespace {

TEST(BluOsPlayText, stream_urls_reach_the_log_without_path_or_query) {
  EXPECT_EQ(sanitize_url_for_log("http://10.0.0.2:8765/stream/tok3n/track.flac?sig=abc&exp=1"),
            "http://10.0.0.2:8765/<redacted>");
  EXPECT_EQ(sanitize_url_for_log("https://cdn.example?token=x"), "https://cdn.example?token=x");
  EXPECT_EQ(sanitize_url_for_log("http://10.0.0.2:8765"), "http://10.0.0.2:8765");
  EXPECT_EQ(sanitize_url_for_log("no url at all"), "<non-url>");
  EXPECT_EQ(encode_query_value("http://h:1/a b?x=1&y=\xc3\xa9"), "http%3A%2F%2Fh%3A1%2Fa%20b%3Fx%3D1%26y%3D%C3%A9");
}

TEST(BluOsPlayText, status_summary_shows_the_fields_and_shortens_long_stream_urls) {
  const std::string long_url(100, 'u');
  const auto line = summarize_status_xml("<status><state>play</state><secs>3</secs><volume>20</volume><title1>T</title1>"
                                         "<streamUrl>" + long_url + "</streamUrl><error>busy</error></status>");
  EXPECT_EQ(line, "state=play secs=3 totlen=? vol=20 title='T' service=? streamUrl='" + std::string(80, 'u') +
                      "\u2026(100ch)' ERROR='busy'");
  EXPECT_EQ(summarize_status_xml("<streamurl>s</streamurl>"),
            "state=? secs=? totlen=? vol=? title='?' service=? streamUrl='s'");
}

}  // namespace
}  // namespace corvane::bluesound
