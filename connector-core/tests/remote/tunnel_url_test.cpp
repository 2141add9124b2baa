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
      {"a port", "https://a.tunnel.test:8443/", std::nullopt},
      {"plain http", "http://a.tunnel.test", std::nullopt},
      {"no URL", "INF Registered tunnel connection", std::nullopt},
      {"empty line", "", std::nullopt},
  };
  for (const UrlCase& c : cases) {
    EXPECT_EQ(extract_tunnel_url(c.line, domain), c.url) << c.name;
  }
}

// What the URL becomes is registered with the backend and handed to the page: only the bare
// origin of one quick-tunnel host passes.
TEST(ExtractTunnelUrl, TakesNothingButOneQuickTunnelHost) {
  const std::string domain = "tunnel.test";
  const UrlCase cases[] = {
      {"a backslash before a user part", R"(https://evil.example\@abc1.tunnel.test)", std::nullopt},
      {"a user part", "https://user:pass@abc1.tunnel.test", std::nullopt},
      {"markup in the path", R"(https://abc1.tunnel.test/"><script>alert(1)</script>)", std::nullopt},
      {"control bytes in the path", "https://abc1.tunnel.test/\x1b[2J\x07", std::nullopt},
      {"a query", "https://abc1.tunnel.test?x=1&machine_id=forged", std::nullopt},
      {"a fragment", "https://abc1.tunnel.test#x", std::nullopt},
      {"a path", "https://abc1.tunnel.test/x", std::nullopt},
      {"two labels", "https://a.b.tunnel.test", std::nullopt},
      {"an empty label", "https://.tunnel.test", std::nullopt},
      {"an underscore", "https://a_b.tunnel.test", std::nullopt},
      {"a label of 64", "https://" + std::string(64, 'a') + ".tunnel.test", std::nullopt},
      {"a label of 63", "https://" + std::string(63, 'a') + ".tunnel.test",
       "https://" + std::string(63, 'a') + ".tunnel.test"},
      {"a 60 KB URL", "https://abc1.tunnel.test/" + std::string(60000, 'a'), std::nullopt},
      {"letters, digits and hyphens", "INF |  https://Amber-basin-123.tunnel.test  |", "https://Amber-basin-123.tunnel.test"},
  };
  for (const UrlCase& c : cases) {
    EXPECT_EQ(extract_tunnel_url(c.line, domain), c.url) << c.name;
  }
}

TEST(LoggableClientLine, EscapesControlBytesAndRedactsSecretValues) {
  const std::pair<std::string, std::string> cases[] = {
      {"INF \x1b]0;title\x07 done", R"(INF \x1b]0;title\x07 done)"},
      {"INF a\rforged line", R"(INF a\x0dforged line)"},
      {"INF C1 \u009b31m", R"(INF C1 \u009b31m)"},
      {"ERR run --url x?token=abc.def&sig=123 end", "ERR run --url x?token=[redacted]&sig=[redacted] end"},
      {"INF token=secret-value", "INF token=[redacted]"},
      {R"(INF a\b)", R"(INF a\\b)"},
      {"INF plain line", "INF plain line"},
  };
  for (const auto& [line, logged] : cases) EXPECT_EQ(loggable_client_line(line), logged) << line;
}

TEST(TunnelRateLimitLine, AnyOneOfTheThreeMarksIsEnough) {
  const std::pair<const char*, bool> cases[] = {
      {"ERR status_code=429", true},
      {"ERR error code: 1015", true},
      {"ERR Too Many Requests", true},
      {R"(ERR Error unmarshaling QuickTunnel response: error code: 1015 error="invalid character 'e' looking for )"
       R"(beginning of value" status_code="429 Too Many Requests")",
       true},
      {R"(ERR failed status_code="429")", true},
      {"ERR too many requests", false},
      {"ERR status_code=428 error code: 1016", false},
      {"INF Registered tunnel connection", false},
  };
  for (const auto& [line, limited] : cases) EXPECT_EQ(is_rate_limit_line(line), limited) << line;
}

TEST(TunnelRateLimitLine, DigitsThatOnlyHold429Or1015AreNoRateLimit) {
  const std::pair<const char*, bool> cases[] = {
      {"INF Starting metrics server on 127.0.0.1:42901/metrics", false},
      {"INF Registered tunnel connection connIndex=0 connection=4291f0c2-1015-4a3e-9d42-0a1b2c3d4e5f", false},
      {"INF Forwarded 14290 bytes in 1015 ms", false},
      {"INF status_code=4290 error code: 10150", false},
      {"INF status_code=200 request id 429", false},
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
