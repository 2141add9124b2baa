#pragma once
// The first rung of a program that holds its access token in memory: the held token while it
// may be served, else a refresh of the stored sign-in whose new token is held from then on.

#include <optional>
#include <string>

#include "auth/live_token.hpp"

namespace corvane::auth {

struct AuthProcessState;

// The held token while it may be served; otherwise, where this process must not refresh, the
// stored access token; otherwise a refresh of the stored sign-in, whose new token `live` holds
// for the next 3300 s. Nothing while the session is dead, without a sign-in, or for a refresh
// token already refused: the ladder's next rung reads the stored token then. Blocking: a
// refresh makes a request.
std::optional<std::string> get_or_refresh_persisted(AuthProcessState& sign_in, LiveTokenStore& live);

}  // namespace corvane::auth
