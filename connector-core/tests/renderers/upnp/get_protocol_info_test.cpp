// The Sink list of a GetProtocolInfo answer: entries as the renderer wrote them, Source ignored.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "renderers/upnp/get_protocol_info.hpp"

namespace corvane::soap {
namespace {

struct SinkCase {
  std::string body;
  std::vector<std::string> expected;
};

TEST(ParseSinkProtocols, takes_trimmed_non_empty_sink_entries_in_order) {
  const std::vector<SinkCase> cases = {
      {"<Sink>http-get:*:audio/flac:*,  http-get:*:audio/wav:* ,</Sink>",
       {"http-get:*:audio/flac:*", "http-get:*:audio/wav:*"}},
      {"<Source>http-get:*:video/mp4:*</Source><Sink>http-get:*:audio/mpeg:*</Sink>", {"http-get:*:audio/mpeg:*"}},
      // Entities stay encoded and duplicates stay: the capability parser decides what they mean.
      {"<Sink>http-get:*:audio/L16;rate=44100&amp;x:*,http-get:*:audio/flac:*,http-get:*:audio/flac:*</Sink>",
       {"http-get:*:audio/L16;rate=44100&amp;x:*", "http-get:*:audio/flac:*", "http-get:*:audio/flac:*"}},
      {"<Sink>\n\t, ,\n</Sink>", {}},
      {"<Sink></Sink>", {}},
      {"<Sink/>", {}},
      {"<Sink xmlns=\"x\">http-get:*:audio/flac:*</Sink>", {}},
      {"<Sink>http-get:*:audio/flac:*", {}},
      {"</Sink><Sink>a</Sink>", {"a"}},
      {"", {}},
  };
  for (const auto& [body, expected] : cases) {
    EXPECT_EQ(parse_sink_protocols(body), expected) << body;
  }
}

}  // namespace
}  // namespace corvane::soap
