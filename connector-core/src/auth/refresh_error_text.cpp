#include "auth/refresh_error_text.hpp"

#include <string>

#include "common/ascii.hpp"

namespace corvane::auth {
namespace {

bool contains_fragment(std::string_view text, std::string_view fragment) { return text.find(fragment) != std::string_view::npos; }

bool lowered_says_already_used(std::string_view lowered) {
  return contains_fragment(lowered, "refresh_token_already_used") ||
         contains_fragment(lowered, R"("error_code":"already_used")") ||
         contains_fragment(lowered, "invalid refresh token: used") ||
         contains_fragment(lowered, "invalid refresh token: already used");
}

}  // namespace

bool is_refresh_token_already_used(std::string_view error_text) { return lowered_says_already_used(ascii::lower(error_text)); }

bool is_refresh_used_or_revoked(std::string_view error_text) {
  const std::string lowered = ascii::lower(error_text);
  return lowered_says_already_used(lowered) || contains_fragment(lowered, "auth_family_revoked") ||
         (contains_fragment(lowered, "family") && contains_fragment(lowered, "revok"));
}

}  // namespace corvane::auth
