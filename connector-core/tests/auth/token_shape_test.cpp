#include <gtest/gtest.h>

#include "auth/auth_test_support.hpp"
#include "auth/auth_token_shape.hpp"
#include "auth/refresh_error_text.hpp"
#include "auth/token_fp.hpp"

namespace corvane::auth {
namespace {

using auth_test::AuthDataDirTest;

TEST(TokenFingerprintTest, is_eight_hex_digits_of_sha256) {
  EXPECT_EQ(token_fp(""), "e3b0c442");
  EXPECT_EQ(token_fp("abc"), "ba7816bf");
  EXPECT_EQ(fp_or_none(std::nullopt), "none");
  EXPECT_EQ(fp_or_none(std::string("ba7816bf")), "ba7816bf");
}

class TokenShapeTest : public AuthDataDirTest {};

TEST_F(TokenShapeTest, judges_refresh_token_plausibility_by_shape) {
  struct Case {
    std::string token;
    bool valid;
    std::string_view bucket;
  };
  const Case cases[] = {
      {"", false, "other"},
      {"refresh_token", false, "other"},
      {"refreshToken", false, "12"},
      {"abcDEF123456", true, "12"},
      {"abcDEF-23456", false, "other"},
      {"v1.abcdefg", true, "v2"},
      {"v1.abcdef", false, "v2"},
      {std::string(19, 'x'), false, "other"},
      {std::string(20, 'x'), true, "other"},
      {"ab", false, "other"},
      {"host-1234-and-a-long-tail", false, "other"},
      {"v1.Ab-_~+/9.xyz==", true, "v2"},
      {std::string("rt-ctl\0nul\nline\"quoted-0001", 27), false, "other"},
      {"rt-with-a-newline-at-the-end\n", false, "other"},
      {"rt with spaces inside of it", false, "other"},
      {"rt-carriage\rreturn-0000000", false, "other"},
      {"rt-tab\tin-the-middle-0000", false, "other"},
      {"v1.abc\"defgh", false, "v2"},
      {"rt-padding=in-the-middle-00", false, "other"},
      {"rt-\xc3\xa9-not-ascii-0000000", false, "other"},
      {"====================", false, "other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auth_token_shape::is_valid_refresh_token(c.token), c.valid) << ::testing::PrintToString(c.token);
    EXPECT_EQ(auth_token_shape::refresh_token_len_bucket(c.token), c.bucket) << ::testing::PrintToString(c.token);
  }
}

TEST(AccessTokenShapeTest, only_a_compact_jwt_is_an_access_token) {
  // {"alg":"HS256","typ":"JWT"} and {"sub":"u","exp":1}
  const std::string header = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";
  const std::string payload = "eyJzdWIiOiJ1IiwiZXhwIjoxfQ";
  const std::pair<std::string, bool> cases[] = {
      {header + "." + payload + ".c2lnbmF0dXJl", true},
      {header + "." + payload + ".-_8", true},
      {"x.y.z", false},
      {"", false},
      {"at-1", false},
      {header + "." + payload, false},
      {header + "." + payload + ".", false},
      {header + "." + payload + ".sig.extra", false},
      {"." + payload + ".c2ln", false},
      {header + ".WzFd.c2ln", false},           // payload [1]: not an object
      {"bm90IGpzb24." + payload + ".c2ln", false},  // header "not json"
      {header + "." + payload + "=.c2ln", false},  // padded
      {header + "." + payload + ".c2ln\n", false},
      {header + "." + payload + ".c2l+", false},  // standard alphabet, not base64url
  };
  for (const auto& [token, valid] : cases) {
    EXPECT_EQ(auth_token_shape::is_jwt_access_token(token), valid) << ::testing::PrintToString(token);
  }
}

TEST_F(TokenShapeTest, a_token_like_the_machine_identifier_is_torn) {
  for (const char* token : {"hos", "host", "host-12", "hostname-xyz", "refresh_token", "refreshToken"}) {
    EXPECT_TRUE(auth_token_shape::is_torn_refresh_token(token)) << token;
  }
  // The service's own tokens are twelve letters and digits: one that happens to begin with the
  // host name is still a token, whatever the host is called.
  for (const char* token : {"", "xhost", "hXst-1234", "hostABCD1234", "hostnamexyz"}) {
    EXPECT_FALSE(auth_token_shape::is_torn_refresh_token(token)) << token;
  }
  EXPECT_TRUE(auth_token_shape::is_valid_refresh_token("hostABCD1234"));
}

TEST_F(TokenShapeTest, without_a_stored_identifier_one_is_made_and_compared) {
  std::filesystem::remove(data_ / "machine_id");
  EXPECT_FALSE(auth_token_shape::token_matches_machine_id_prefix(auth_test::kTokenA));
  const std::string made = log_test::read_text(data_ / "machine_id");
  ASSERT_FALSE(made.empty());
  EXPECT_TRUE(auth_token_shape::token_matches_machine_id_prefix(made.substr(0, 3)));
}

TEST(RefreshErrorTextTest, recognises_used_and_revoked_tokens_whatever_the_case) {
  struct Case {
    std::string_view text;
    bool already_used;
    bool used_or_revoked;
  };
  const Case cases[] = {
      {"400: refresh_token_already_used", true, true},
      {R"(body {"ERROR_CODE":"already_used"})", true, true},
      {R"(body {"error_code": "already_used"})", false, false},
      {"INVALID REFRESH TOKEN: ALREADY USED", true, true},
      {"Invalid Refresh Token: Used", true, true},
      {"auth_family_revoked", false, true},
      {"token Family was ... Revoked", false, true},
      {"family reunion", false, false},
      {"timed out", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_refresh_token_already_used(c.text), c.already_used) << c.text;
    EXPECT_EQ(is_refresh_used_or_revoked(c.text), c.used_or_revoked) << c.text;
  }
}

}  // namespace
}  // namespace corvane::auth
