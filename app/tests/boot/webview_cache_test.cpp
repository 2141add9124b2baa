#include "boot/webview_cache.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace corvane::webview_cache {
namespace {

TEST(WebViewCache, cache_busting_strips_slashes_and_joins_html_pages_directly) {
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  struct Case {
    std::string_view base;
    std::string_view busted;
  };
  const Case cases[] = {
      {"https://app.corvane.io///", "https://app.corvane.io/?b=1700000000"},
      {"https://app.corvane.io", "https://app.corvane.io/?b=1700000000"},
      {"https://x.example/index.html", "https://x.example/index.html?b=1700000000"},
      {"https://x.example/index.HTML", "https://x.example/index.HTML/?b=1700000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(cache_busted_url(c.base, at), c.busted) << c.base;
  EXPECT_EQ(cache_busted_url("https://a.example", std::chrono::system_clock::time_point(std::chrono::seconds(-5))),
            "https://a.example/?b=0");
}

TEST(WebViewCache, shell_base_follows_the_override_or_the_environment) {
  struct Case {
    const char* override_value;  // nullptr: unset
    const char* environment;
    std::string_view base;
  };
  const Case cases[] = {
      {"  https://staging.corvane.io/  ", nullptr, "https://staging.corvane.io"},
      {"/", nullptr, "https://app.corvane.io"},
      {"   ", nullptr, "https://app.corvane.io"},
      {nullptr, "sandbox", "https://preview.corvane.io"},
      {nullptr, "Sandbox", "https://app.corvane.io"},
      {nullptr, "staging", "https://staging.corvane.io"},
  };
  for (const auto& c : cases) {
    if (c.override_value) ::setenv(kVerifyCloudShellVariable, c.override_value, 1);
    else ::unsetenv(kVerifyCloudShellVariable);
    if (c.environment) ::setenv("CORVANE_ENV", c.environment, 1);
    else ::unsetenv("CORVANE_ENV");
    EXPECT_EQ(cloud_shell_base(), c.base) << (c.override_value ? c.override_value : c.environment);
  }
  ::unsetenv(kVerifyCloudShellVariable);
  ::unsetenv("CORVANE_ENV");
}

}  // namespace
}  // namespace corvane::webview_cache
