#include "net/backend_origin.hpp"

#include <cstdlib>
#include <string_view>

#include "common/ascii.hpp"
#include "common/base64.hpp"
#include "lib/openssl/ed25519.hpp"

namespace corvane::backend_origin {
namespace {

bool is_origin(std::string_view text) {
  std::string_view rest;
  if (text.starts_with("https://")) {
    rest = text.substr(8);
  } else if (text.starts_with("http://")) {
    rest = text.substr(7);
  } else {
    return false;
  }
  if (rest.empty()) return false;
  for (const char c : rest) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '-' || c == ':' || c == '[' || c == ']';
    if (!allowed) return false;
  }
  return true;
}

std::string origin_from(const char* variable, const char* fallback) {
  const char* configured = std::getenv(variable);
  if (configured != nullptr) {
    if (auto origin = parse_origin(configured)) return *std::move(origin);
  }
  return fallback;
}

}  // namespace

std::optional<std::string> parse_origin(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  if (!is_origin(text)) return std::nullopt;
  return std::string(text);
}

std::string api_origin() { return origin_from(kApiOriginVariable, kDefaultApiOrigin); }

std::string alternate_api_origin() { return origin_from(kAlternateApiOriginVariable, kDefaultAlternateApiOrigin); }

std::string alternate_web_origin() { return origin_from(kAlternateWebOriginVariable, kDefaultAlternateWebOrigin); }

std::string_view host_of_origin(std::string_view origin) {
  const auto separator = origin.find("://");
  return separator == std::string_view::npos ? origin : origin.substr(separator + 3);
}

std::optional<std::string> fleet_key() {
  const char* configured = std::getenv(kFleetKeyVariable);
  if (configured == nullptr) return std::nullopt;
  const std::string_view key = ascii::trim(configured);
  if (key.empty()) return std::nullopt;
  return std::string(key);
}

std::string web_origin() { return origin_from(kWebOriginVariable, kDefaultWebOrigin); }

std::optional<std::string> ui_pin_public_key() {
  const char* configured = std::getenv(kUiPinKeyVariable);
  if (configured == nullptr) return std::nullopt;
  auto key = base64::decode(ascii::trim(configured));
  if (!key || key->size() != openssl::kEd25519PublicKeySize) return std::nullopt;
  return *std::move(key);
}

}  // namespace corvane::backend_origin
