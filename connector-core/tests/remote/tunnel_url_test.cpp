#include "remote/tunnel_url.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "../support/log_test_support.hpp"

namespace corvane::tunnel {
namespace {

struct UrlCase {
  const char* name;
  std::string line;
  std::optional<std::string> url;
};

TEST(ExtractTunnelUrl, PicksTheFirstHttpsCandidateUnderTheQuickTunnelDomain) {
  const std::string domain = "tunnel.test";
  const UrlCase cases[] = {
      {"framed, bar right after the URL", "INF |  https://amber-delta-123.tunnel.test|", "https://amber-delta-123.tunnel.test"},
      {"framed, spaces before the bar", "INF |  https://amber-delta-123.tunnel.test     |",
       "https://amber-delta-123.tunnel.test"},
      {"stream path cut off", "https://a.tunnel.test/stream/abc?x=1", "https://a.tunnel.test"},
      {"trailing slashes removed", "see https://a.tunnel.test/// now", "https://a.tunnel.test"},
      {"ends at a no-break space", "https://a.tunnel.test\u00a0rest", "https://a.tunnel.test"},
      {"ends at an ideographic space", "https://a.tunnel.test\u3000rest", "https://a.tunnel.test"},
      {"another domain first hides a later tunnel URL", "Docs https://docs.example.org then https://a.tunnel.test",
       std::nullopt},
      {"domain without a dot before it", "https://tunnel.test", std::nullopt},
      {"domain only in the path", "https://evil.example/a.tunnel.test", std::nullopt},
      {"domain only after the stream cut", "https://evil.example/stream/x.tunnel.test", std::nullopt},
      {"domain inside the host name", "https://a.tunnel.test.evil.example", std::nullopt},
      {"stream cut inside the scheme", "INF |  https://stream/a-1.tunnel.test  |", std::nullopt},
      {"port kept", "https://a.tunnel.test:8443/", "https://a.tunnel.test:8443"},
      {"plain http", "http://a.tunnel.test", std::nullopt},
      {"no URL", "INF Registered tunnel connection", std::nullopt},
      {"empty line", "", std::nullopt},
  };
  for (const UrlCase& c : cases) {
    EXPECT_EQ(extract_tunnel_url(c.line, domain), c.url) << c.name;
  }
}

TEST(TunnelRateLimitLine, AnyOneOfTheThreeMarksIsEnough) {
  const std::pair<const char*, bool> cases[] = {
      {"ERR status_code=429", true},
      {"ERR error code: 1015", true},
      {"ERR Too Many Requests", true},
      {"ERR too many requests", false},
      {"ERR status_code=428 error code: 1016", false},
      {"INF Registered tunnel connection", false},
  };
  for (const auto& [line, limited] : cases) EXPECT_EQ(is_rate_limit_line(line), limited) << line;
}

TEST(QuickTunnelDomain, OverrideMustBeAHostNameOfTwoLabels) {
  const struct {
    std::optional<std::string> value;
    std::string expected;
  } cases[] = {
      {std::nullopt, kDefaultQuickTunnelDomain},
      {" tunnel.test ", "tunnel.test"},
      {"localhost", kDefaultQuickTunnelDomain},
      {"bad domain.test", kDefaultQuickTunnelDomain},
      {".tunnel.test", kDefaultQuickTunnelDomain},
  };
  for (const auto& c : cases) {
    log_test::ScopedEnv env(kQuickTunnelDomainVariable, c.value);
    EXPECT_EQ(quick_tunnel_domain(), c.expected) << c.value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace corvane::tunnel
