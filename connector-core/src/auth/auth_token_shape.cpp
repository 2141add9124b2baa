#include "auth/auth_token_shape.hpp"

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/base64.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "lib/icu/unicode_text.hpp"
#include "state/app_support_dir.hpp"
#include "state/machine_id.hpp"

namespace corvane::auth::auth_token_shape {
namespace {

bool is_twelve_letters_or_digits(std::string_view token) {
  return token.size() == 12 && std::all_of(token.begin(), token.end(), [](char c) {
           return ascii::is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
         });
}

// RFC 6750's b64token: what a bearer token may hold.
bool has_only_bearer_token_characters(std::string_view token) {
  const auto padding = token.find_last_not_of('=');
  if (padding == std::string_view::npos) return false;
  return std::all_of(token.begin(), token.begin() + static_cast<std::ptrdiff_t>(padding) + 1, [](char c) {
    return ascii::is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '+' || c == '/';
  });
}

// Claims are small; a segment beyond this is not a token of the service.
constexpr std::size_t kMaxJwtSegmentBytes = 64 * 1024;

bool decodes_to_json_object(std::string_view segment) {
  if (segment.empty() || segment.size() > kMaxJwtSegmentBytes) return false;
  const auto bytes = base64::decode_url_unpadded(segment);
  if (!bytes) return false;
  const auto parsed = json::parse_strict(*bytes, kMaxJwtSegmentBytes);
  return parsed && parsed->is_object();
}

bool is_key_name(std::string_view token) { return token == "refresh_token" || token == "refreshToken"; }

std::string machine_identifier() {
  if (auto stored = fs::read_file(app_support_dir() / "machine_id", 4096)) {
    const std::string_view trimmed = icu::trim_white_space(*stored);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return tunnel::get_machine_id();
}

}  // namespace

bool is_valid_refresh_token(std::string_view token) {
  if (token.empty() || is_key_name(token) || token_matches_machine_id_prefix(token)) return false;
  if (!has_only_bearer_token_characters(token)) return false;
  if (is_twelve_letters_or_digits(token)) return true;
  if (token.starts_with("v1.")) return token.size() >= 10;
  return token.size() >= 20;
}

bool is_jwt_access_token(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return false;
  const auto second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return false;
  const std::string_view signature = token.substr(second + 1);
  return decodes_to_json_object(token.substr(0, first)) &&
         decodes_to_json_object(token.substr(first + 1, second - first - 1)) && !signature.empty() &&
         base64::decode_url_unpadded(signature).ok();
}

std::string_view refresh_token_len_bucket(std::string_view token) {
  if (is_twelve_letters_or_digits(token)) return "12";
  if (token.size() < 3) return "other";
  if (token.starts_with("v1.")) return "v2";
  return "other";
}

bool token_matches_machine_id_prefix(std::string_view token) {
  if (token.empty()) return false;
  const std::string identifier = machine_identifier();
  if (identifier.empty()) return false;
  if (std::string_view(identifier).starts_with(token)) return true;
  // Another identifier of this host (host name, "-", digits) always holds a "-". The hosted
  // service's tokens are letters and digits only, and with a short host name a fair share of
  // them begin with it: those are tokens, not identifiers.
  const std::string_view head = std::string_view(identifier).substr(0, identifier.find('-'));
  return token.find('-') != std::string_view::npos && token.starts_with(head);
}

bool is_torn_refresh_token(std::string_view token) { return is_key_name(token) || token_matches_machine_id_prefix(token); }

}  // namespace corvane::auth::auth_token_shape
