#pragma once
// The refresh grant's HTTP half: one POST to the hosted authentication service's token
// endpoint that trades a refresh token for an access token and maybe a rotated refresh
// token. It persists nothing, publishes nothing, holds no lock and never retries: the
// caller's single-flight refresh does all of that. Blocking: callers run it on the
// blocking pool.

#include <functional>
#include <string>
#include <string_view>

#include "auth/auth_endpoint.hpp"
#include "auth/auth_refresh_response.hpp"
#include "common/result.hpp"

namespace corvane::auth::auth_refresh_http {

// What the grant needs of the token bookkeeping around it: `fingerprint` and
// `is_valid_refresh_token` must be set, `on_refused` may be empty.
struct RefreshGrantHooks {
  // The fingerprint log lines name a token by; the token itself never reaches a log.
  std::function<std::string(std::string_view token)> fingerprint;
  // The shape test of a refresh token that is to be kept.
  RefreshTokenShapeTest is_valid_refresh_token;
  // Told of every answer outside 2xx, with the sent token's fingerprint and the body, before
  // the grant fails: where a token the service calls already used is remembered as dead.
  std::function<void(std::string_view old_fp, std::string_view body)> on_refused;
};

// Sends the grant for `refresh_token`. Failures, all texts the callers match:
// "refresh client build failed: {}" (nothing sent; also when no API key is configured),
// "refresh timed out after {}s" (no answer head within the time limit),
// "refresh request failed: {}" (the client's error, with its network phrase),
// "refresh failed ({status} {reason}): {body}", and those of parse_refresh_response.
Result<RefreshedTokens> refresh_access_token_http(
    std::string_view refresh_token, const RefreshGrantHooks& hooks,
    const auth_endpoint::RefreshGrantSettings& settings = auth_endpoint::refresh_grant_settings());

}  // namespace corvane::auth::auth_refresh_http
