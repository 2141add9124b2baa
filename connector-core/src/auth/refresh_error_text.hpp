#pragma once
// What a failed refresh's error text says about the refresh token (ASCII letters compared
// without case).

#include <string_view>

namespace corvane::auth {

// The backend said the refresh token was already used.
bool is_refresh_token_already_used(std::string_view error_text);

// Already used, or its family was revoked.
bool is_refresh_used_or_revoked(std::string_view error_text);

}  // namespace corvane::auth
