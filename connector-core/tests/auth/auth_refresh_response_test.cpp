#include "auth/auth_refresh_response.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/access_jwt.hpp"

namespace corvane::auth::auth_refresh_http {
namespace {

bool looks_like_refresh_token(std::string_view token) { return token.starts_with("rt-") && token.size() >= 8; }

TEST(RefreshResponse, the_token_to_keep_must_pass_the_shape_test_whichever_it_is) {
  const std::string at = auth_test::access_jwt("a");
  const auto body = [&at](const std::string& rest) { return R"({"access_token":")" + at + "\"" + rest + "}"; };
  struct Case {
    std::string name;
    std::string body;
    std::string sent;
    std::optional<std::string> kept;  // nothing: fails with `error`
    std::string error;
  };
  const Case cases[] = {
      {"rotated, sent one corrupt", body(R"(,"refresh_token":"rt-rotated")"), "junk", "rt-rotated", ""},
      {"kept, sent one corrupt", body(""), "junk", std::nullopt, "refresh omitted token and disk token is corrupt (len=4)"},
      {"rotation not a string", body(R"(,"refresh_token":42)"), "rt-sent-01", "rt-sent-01", ""},
      {"rotated empty", body(R"(,"refresh_token":"")"), "rt-sent-01", std::nullopt, "refresh returned corrupt token (len=0)"},
      {"access token not a string", R"({"access_token":7,"refresh_token":"rt-rotated"})", "rt-sent-01", std::nullopt,
       "no access_token in response"},
      {"access token no JWT", R"({"access_token":"x.y.z","refresh_token":"rt-rotated"})", "rt-sent-01", std::nullopt,
       "refresh returned malformed access token (len=5)"},
      {"access token empty", R"({"access_token":""})", "rt-sent-01", std::nullopt,
       "refresh returned malformed access token (len=0)"},
      {"not an object", R"(["access_token"])", "rt-sent-01", std::nullopt, "no access_token in response"},
      {"duplicate keys", body(R"(,"access_token":"b")"), "rt-sent-01", std::nullopt, "parse refresh response: "},
      {"empty body", "", "rt-sent-01", std::nullopt, "parse refresh response: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = parse_refresh_response(c.body, c.sent, looks_like_refresh_token);
    if (c.kept) {
      ASSERT_TRUE(result.ok()) << result.error().message;
      EXPECT_EQ(result->access_token, at);
      EXPECT_EQ(result->refresh_token, *c.kept);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_TRUE(result.error().message.starts_with(c.error)) << result.error().message;
    }
  }
}

}  // namespace
}  // namespace corvane::auth::auth_refresh_http
