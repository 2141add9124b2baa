#include "auth/auth_token_shape.hpp"

#include <algorithm>
#include <string>

#include "common/ascii.hpp"
#include "common/fs.hpp"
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
  if (is_twelve_letters_or_digits(token)) return true;
  if (token.starts_with("v1.")) return token.size() >= 10;
  return token.size() >= 20;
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
