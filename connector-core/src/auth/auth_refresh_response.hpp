#pragma once
// Reading the token endpoint's answer to a successful refresh grant.

#include <functional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace corvane::auth::auth_refresh_http {

// What a grant hands back: the new access token and the refresh token to keep, which is
// the rotated one or, when the service sent none, the one that was sent.
struct RefreshedTokens {
  std::string access_token;
  std::string refresh_token;
};

// The shape test a refresh token must pass before anyone keeps it.
using RefreshTokenShapeTest = std::function<bool(std::string_view token)>;

// The body of a 2xx answer to the grant for `sent_token`. "access_token" must be a string
// holding a JWT (auth_token_shape::is_jwt_access_token); a string "refresh_token" must pass
// `is_valid_refresh_token`, and without one (absent, null or of another type) `sent_token`
// must. Fails with "parse refresh response: {}", "no access_token in response",
// "refresh returned malformed access token (len={})", "refresh returned corrupt token (len={})"
// or "refresh omitted token and disk token is corrupt (len={})".
Result<RefreshedTokens> parse_refresh_response(std::string_view body, std::string_view sent_token,
                                               const RefreshTokenShapeTest& is_valid_refresh_token);

}  // namespace corvane::auth::auth_refresh_http
