#pragma once
// The hosted authentication service as the refresh grant reaches it: its origin, its
// anonymous API key and the grant's time limit. Each is a compiled default with an
// environment override, read here and nowhere else.

#include <chrono>
#include <optional>
#include <string>

namespace corvane::auth_endpoint {

inline constexpr const char* kDefaultAuthOrigin = "https://auth.corvane.io";
inline constexpr const char* kAuthOriginVariable = "CORVANE_AUTH_ORIGIN";
// The anonymous key has no built-in value: a key compiled into the program would be one
// every copy shares and nobody can rotate.
inline constexpr const char* kAuthApikeyVariable = "CORVANE_AUTH_APIKEY";
inline constexpr std::chrono::seconds kDefaultRefreshTimeout{8};
inline constexpr const char* kRefreshTimeoutVariable = "CORVANE_AUTH_REFRESH_TIMEOUT_SECS";

inline constexpr const char* kRefreshGrantPath = "/auth/v1/token?grant_type=refresh_token";

struct RefreshGrantSettings {
  std::string origin;                 // scheme and authority, no trailing slash
  std::optional<std::string> apikey;  // nothing: no grant may be sent
  // Bounds the wait for the answer's head and, as the client's total limit, the whole
  // exchange.
  std::chrono::seconds timeout = kDefaultRefreshTimeout;
};

// CORVANE_AUTH_ORIGIN when it is an http or https origin, else the production origin.
std::string auth_origin();
// CORVANE_AUTH_APIKEY trimmed of white space; nothing when unset or blank.
std::optional<std::string> auth_apikey();
// CORVANE_AUTH_REFRESH_TIMEOUT_SECS when it is a whole number from 1 to 60, else 8 seconds.
std::chrono::seconds refresh_timeout();

// All three, read now.
RefreshGrantSettings refresh_grant_settings();

}  // namespace corvane::auth_endpoint
