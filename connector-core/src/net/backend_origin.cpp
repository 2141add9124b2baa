#include "net/backend_origin.hpp"

#include <cstdlib>
#include <string_view>

#include "common/ascii.hpp"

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

}  // namespace

std::optional<std::string> parse_origin(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  if (!is_origin(text)) return std::nullopt;
  return std::string(text);
}

std::string api_origin() {
  const char* configured = std::getenv(kApiOriginVariable);
  if (configured != nullptr) {
    if (auto origin = parse_origin(configured)) return *std::move(origin);
  }
  return kDefaultApiOrigin;
}

std::optional<std::string> fleet_key() {
  const char* configured = std::getenv(kFleetKeyVariable);
  if (configured == nullptr) return std::nullopt;
  const std::string_view key = ascii::trim(configured);
  if (key.empty()) return std::nullopt;
  return std::string(key);
}

}  // namespace corvane::backend_origin
