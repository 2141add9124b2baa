#pragma once
// Taking a refreshed access token into use: the token this process serves from memory and its
// copy "auth_token" in the data directory.

#include <optional>
#include <string>
#include <string_view>

#include "auth/refresh_outcome_memory.hpp"

namespace corvane::auth::auth_session_adopt {

// Holds the token in memory and writes the access-token copy.
void adopt_and_publish_access_token(std::string_view access_token);

// The token last adopted in this process; nothing before the first.
std::optional<std::string> adopted_access_token();

// The end of a refresh whose starting token was replaced in "auth.json" while the grant ran: the
// refresh token on disk wins and the given access token is adopted. Fails with the reader's text
// when "auth.json" cannot be read.
Result<RefreshOutcome> superseded_refresh_outcome(std::string_view access_token);

}  // namespace corvane::auth::auth_session_adopt
