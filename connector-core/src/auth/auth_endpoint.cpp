#include "auth/auth_endpoint.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "common/ascii.hpp"
#include "net/backend_origin.hpp"

namespace corvane::auth_endpoint {

std::string auth_origin() {
  if (const char* configured = std::getenv(kAuthOriginVariable)) {
    if (auto origin = backend_origin::parse_origin(configured)) return *std::move(origin);
  }
  return kDefaultAuthOrigin;
}

std::optional<std::string> auth_apikey() {
  const char* configured = std::getenv(kAuthApikeyVariable);
  if (configured == nullptr) return std::nullopt;
  const std::string_view key = ascii::trim(configured);
  if (key.empty()) return std::nullopt;
  return std::string(key);
}

std::chrono::seconds refresh_timeout() {
  const char* configured = std::getenv(kRefreshTimeoutVariable);
  if (configured == nullptr) return kDefaultRefreshTimeout;
  const std::string_view text = ascii::trim(configured);
  int seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error != std::errc() || end != text.data() + text.size() || seconds < 1 || seconds > 60) {
    return kDefaultRefreshTimeout;
  }
  return std::chrono::seconds(seconds);
}

RefreshGrantSettings refresh_grant_settings() {
  return RefreshGrantSettings{auth_origin(), auth_apikey(), refresh_timeout()};
}

}  // namespace corvane::auth_endpoint
