#include "auth/auth_endpoint.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/log_test_support.hpp"

namespace corvane::auth_endpoint {
namespace {

using log_test::ScopedEnv;

TEST(AuthEndpoint, settings_come_from_the_environment_only_when_usable) {
  struct Case {
    std::optional<std::string> origin, apikey, timeout;
    std::string expected_origin;
    std::optional<std::string> expected_apikey;
    std::chrono::seconds expected_timeout;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, kDefaultAuthOrigin, std::nullopt, std::chrono::seconds(8)},
      {"https://auth.example.test/", " key-1 \n", "2", "https://auth.example.test", "key-1", std::chrono::seconds(2)},
      {"http://127.0.0.1:9", "", "0", "http://127.0.0.1:9", std::nullopt, std::chrono::seconds(8)},
      {"https://auth.example.test/path", "   ", "8s", kDefaultAuthOrigin, std::nullopt, std::chrono::seconds(8)},
      {"ftp://auth.example.test", std::nullopt, "61", kDefaultAuthOrigin, std::nullopt, std::chrono::seconds(8)},
  };
  for (const Case& c : cases) {
    ScopedEnv origin(kAuthOriginVariable, c.origin);
    ScopedEnv apikey(kAuthApikeyVariable, c.apikey);
    ScopedEnv timeout(kRefreshTimeoutVariable, c.timeout);
    const auto settings = refresh_grant_settings();
    EXPECT_EQ(settings.origin, c.expected_origin);
    EXPECT_EQ(settings.apikey, c.expected_apikey);
    EXPECT_EQ(settings.timeout, c.expected_timeout);
  }
}

}  // namespace
}  // namespace corvane::auth_endpoint
