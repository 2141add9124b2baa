#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "net/url_target.hpp"

namespace corvane::url_target {
namespace {

TEST(UrlTarget, scheme_host_and_port_are_those_the_parser_connects_to) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"HTTP:/127.0.0.1:18081/x", "http", "127.0.0.1", 18081},
      {"https://User@CDN.Example./t.flac", "https", "cdn.example", std::nullopt},
      {"http://[::FFFF:7F00:1]:80/", "http", "::ffff:127.0.0.1", 80},
      {"http://0x7f.1.:0/", "http", "127.0.0.1", 0},
      {"https://bücher.example/t.flac", "https", "xn--bcher-kva.example", std::nullopt},
      {"http://nas.local:8000/a?u=http://127.0.0.1/", "http", "nas.local", 8000},
  };
  for (const auto& c : cases) {
    const auto target = read_url_target(c.url);
    ASSERT_TRUE(target) << c.url << ": " << target.error().message;
    EXPECT_EQ(target->scheme, c.scheme) << c.url;
    EXPECT_EQ(target->host, c.host) << c.url;
    EXPECT_EQ(target->port, c.port) << c.url;
  }
}

TEST(UrlTarget, no_host_and_unreadable_urls_fail_apart) {
  for (const char* url : {"file:///etc/passwd", "http://./x"}) {
    const auto target = read_url_target(url);
    ASSERT_FALSE(target) << url;
    EXPECT_EQ(target.error().code, kNoHostCode) << url;
  }
  for (const char* url : {"http:127.0.0.1/x", "http://127.0.0.1\\@cdn.example/", "http://a b/", "cdn.example/x"}) {
    const auto target = read_url_target(url);
    ASSERT_FALSE(target) << url;
    EXPECT_TRUE(target.error().message.starts_with("invalid url: ")) << url << ": " << target.error().message;
  }
}

TEST(UrlTarget, host_only_names_and_addresses) {
  for (const char* host : {"localhost", "LocalHost", "a.localhost", "127.0.0.9", "::1", "169.254.1.1", "fe80::2", "0.0.0.0",
                           "::", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(is_host_only(host)) << host;
  }
  for (const char* host : {"localhost.example", "10.0.0.1", "2001:db8::1", "cdn.example", "::ffff:10.0.0.1"}) {
    EXPECT_FALSE(is_host_only(host)) << host;
  }
}

}  // namespace
}  // namespace corvane::url_target
