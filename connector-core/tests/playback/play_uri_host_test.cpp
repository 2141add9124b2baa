// A stream URL is judged by the host the URL parser of our fetches reads in it, whatever the
// spelling: one slash or none after the scheme, capitals, userinfo, numeric IPv4 forms, mapped
// IPv6, trailing dots, escapes, and the bytes parsers disagree on.
#include <gtest/gtest.h>

#include <string>

#include "playback/play_uri.hpp"

namespace corvane::commands {
namespace {

constexpr std::uint16_t kOwnProxyPort = 18931;

std::string refusal_of(std::string_view uri) {
  const auto checked = check_play_uri_host(uri, kOwnProxyPort);
  return checked ? std::string() : checked.error().message;
}

TEST(PlayUriHost, every_spelling_of_a_host_only_address_is_refused_by_the_host_it_reaches) {
  struct Case {
    std::string uri;
    const char* host;
  };
  const Case cases[] = {
      {"http:/127.0.0.1:18081/t.flac", "127.0.0.1"},
      {"http:/[::1]:18081/t.flac", "::1"},
      {"https:/127.0.0.1/t.flac", "127.0.0.1"},
      {"http:///127.0.0.1/t.flac", "127.0.0.1"},
      {"HTTP:/127.0.0.1/t.flac", "127.0.0.1"},
      {"HtTpS://127.0.0.1/t.flac", "127.0.0.1"},
      {"http:/localhost/t.flac", "localhost"},
      {"http://LOCALHOST./t.flac", "localhost"},
      {"http://player.localhost/t.flac", "player.localhost"},
      {"http://x@127.0.0.1/t.flac", "127.0.0.1"},
      {"http://cdn.example:443@127.0.0.1/t.flac", "127.0.0.1"},
      {"http://user:pw@[::1]:8080/t.flac", "::1"},
      {"http://2130706433/", "127.0.0.1"},
      {"http://0x7f.1/", "127.0.0.1"},
      {"http://0x7f000001/", "127.0.0.1"},
      {"http://0177.0.0.1/", "127.0.0.1"},
      {"http://017700000001/", "127.0.0.1"},
      {"http://127.1:" + std::to_string(kOwnProxyPort + 1) + "/", "127.0.0.1"},
      {"http://127.0.0.1./t.flac", "127.0.0.1"},
      {"http://0x7f.1./t.flac", "127.0.0.1"},
      {"http://2130706433../t.flac", "127.0.0.1"},
      {"http://%31%32%37.0.0.1/t.flac", "127.0.0.1"},
      {"http://[::ffff:127.0.0.1]/t.flac", "::ffff:127.0.0.1"},
      {"http://[0:0:0:0:0:ffff:7f00:1]/t.flac", "::ffff:127.0.0.1"},
      {"http://[::ffff:a9fe:a9fe]/latest/meta-data", "::ffff:169.254.169.254"},
      {"http://169.254.169.254/latest/meta-data", "169.254.169.254"},
      {"http://[fe80::1%25eth0]/t.flac", "fe80::1"},
      {"http://0/t.flac", "0.0.0.0"},
      {"http://[::]/t.flac", "::"},
      {"http://[::FFFF:7F00:1]/t.flac", "::ffff:127.0.0.1"},
      // Full-width letters, digits and stops: IDNA maps them to ASCII.
      {"http://\uff4c\uff4f\uff43\uff41\uff4c\uff48\uff4f\uff53\uff54/t.flac", "localhost"},
      {"http://\uff11\uff12\uff17\uff0e\uff10\u3002\uff10\uff0e\uff11/t.flac", "127.0.0.1"},
      {"http://\uff10x\uff17f.\uff11/t.flac", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal_of(c.uri),
              std::string("unsupported URI host: ") + c.host + " is a loopback, link-local or unspecified address")
        << c.uri;
  }
}

TEST(PlayUriHost, a_url_the_parser_refuses_or_finds_no_host_in_is_refused) {
  const std::string cases[] = {
      "http:127.0.0.1:18081/t.flac",
      "http:\\\\127.0.0.1/t.flac",
      "http:\\127.0.0.1/t.flac",
      // libcurl reads the host cdn.example, browsers read 127.0.0.1.
      "http://127.0.0.1\\@cdn.example/t.flac",
      "http://127.0.0.1\t/t.flac",
      "http://127.0.\n0.1/t.flac",
      "ht\ttp://127.0.0.1/t.flac",
      " http://127.0.0.1/t.flac",
      std::string("http://cdn.example/t.flac") + '\0' + "http://127.0.0.1/",
      "http://127.0.0.1:99999/t.flac",
      "http://\u200dcdn.example/t.flac",  // a joiner IDNA refuses
      "http://",
      "http:",
  };
  for (const auto& uri : cases) {
    EXPECT_TRUE(refusal_of(uri).starts_with("unsupported URI: ")) << uri << " -> " << refusal_of(uri);
  }
  // Where the scheme check refuses too, its words name the fault.
  EXPECT_EQ(refusal_of("file:///etc/passwd"), "unsupported URI scheme: file");
  EXPECT_EQ(refusal_of(""), "unsupported URI: no scheme");
}

TEST(PlayUriHost, lan_and_public_streams_and_the_own_proxy_stay_playable) {
  const std::string own = std::to_string(kOwnProxyPort);
  const std::string cases[] = {
      "http://10.77.5.5:8080/bytes/400.flac",
      "http://192.168.1.20:" + own + "/stream/abc",
      "https://cdn.example/t.flac?sig=a b&exp=1",
      "HTTPS://CDN.example/t.flac",
      "https://cdn.example/t.flac?next=http://127.0.0.1/",
      "http://[2001:db8::5]:8000/t.flac",
      "https://b\u00fccher.example/t.flac",
      "http://127.0.0.1:" + own + "/stream/abc/token/1?x=1",
      "http:/127.0.0.1:" + own + "/stream/abc",
      "http://[::1]:" + own + "/stream/abc",
  };
  for (const auto& uri : cases) EXPECT_EQ(refusal_of(uri), "") << uri;
}

// What the renderer is handed is what the check judged, written so that every URL parser
// finds that host and every rule that tells http from https sees the scheme.
TEST(PlayUriHost, an_admitted_url_is_handed_on_with_a_lower_case_scheme_and_two_slashes) {
  const std::string own = std::to_string(kOwnProxyPort);
  struct Case {
    std::string uri;
    std::string handed;
  };
  const Case cases[] = {
      {"hTtP://10.77.5.5:8080/x.flac", "http://10.77.5.5:8080/x.flac"},
      {"http:/10.77.5.5/x.flac", "http://10.77.5.5/x.flac"},
      {"http:///cdn.example/t.flac", "http://cdn.example/t.flac"},
      {"HTTPS:/CDN.example/t.flac?sig=a%2Fb&exp=1", "https://CDN.example/t.flac?sig=a%2Fb&exp=1"},
      {"http:/127.0.0.1:" + own + "/stream/abc", "http://127.0.0.1:" + own + "/stream/abc"},
      // Already written so: handed on byte for byte.
      {"https://cdn.example/t.flac?sig=a b&exp=1", "https://cdn.example/t.flac?sig=a b&exp=1"},
      {"http://user@10.77.5.5/a/../t.flac", "http://user@10.77.5.5/a/../t.flac"},
  };
  for (const auto& c : cases) {
    const auto handed = admitted_stream_url(c.uri, kOwnProxyPort);
    ASSERT_TRUE(handed) << c.uri << ": " << handed.error().message;
    EXPECT_EQ(*handed, c.handed) << c.uri;
  }
  const std::pair<std::string, std::string> refused[] = {
      {"hTtP://127.0.0.1:8080/x.flac", "unsupported URI host: 127.0.0.1 is a loopback, link-local or unspecified address"},
      {"ftp://cdn.example/t.flac", "unsupported URI scheme: ftp"},
      {"ftp:/cdn.example/t.flac", "unsupported URI scheme: ftp"},
  };
  for (const auto& [uri, refusal] : refused) {
    const auto handed = admitted_stream_url(uri, kOwnProxyPort);
    EXPECT_EQ(handed ? "handed " + *handed : handed.error().message, refusal) << uri;
  }
}

}  // namespace
}  // namespace corvane::commands
