#pragma once
// Taking an access token into use, whichever way it arrived (a refresh here, the page's
// sign-in, a reload of the token family): tested for expiry, written to the access-token copy
// "auth_token", held as the latest presentable token, queued for the service's refresh loop
// and published once per token.

#include <optional>
#include <string>
#include <string_view>

#include "auth/access_adoption.hpp"
#include "auth/refresh_outcome_memory.hpp"

namespace corvane::auth {
struct AuthProcessState;
}

namespace corvane::auth::auth_session_adopt {

// Adopts the given token when presentable, else a presentable copy on disk; with neither it
// logs "[Auth:lifecycle] refuse adopt expired access token" and changes nothing. The first
// adoption of a token writes one "session_access_adopted".
void adopt_and_publish_access_token(AccessAdoption& adoption, std::string_view access_token);

// The page signed in or refreshed: adopted, then (outside the service) the service is asked to
// re-read "auth.json" while it owns the tokens.
void adopt_sign_in_or_refresh_access_token(AuthProcessState& auth, std::string_view access_token);

// After the service admitted a new token family: the copy on disk is adopted when presentable;
// an expired copy is discarded once per token unless a good live token is held.
void adopt_access_token_after_family_reload(AccessAdoption& adoption);

// The end of a refresh whose starting token was replaced in "auth.json" while the grant ran: the
// refresh token on disk wins; the given access token, else a presentable copy, is adopted. Fails
// with the reader's text when "auth.json" cannot be read.
Result<RefreshOutcome> superseded_refresh_outcome(AuthProcessState& auth, std::string_view access_token);

// The latest adopted token, taken out of its slot (the service's refresh loop takes it at
// every turn); nothing when none was adopted since the last take.
std::optional<std::string> take_pending_adopted_access(AccessAdoption& adoption);

// The service's refresh loop installs the sender of its token watch at start.
void register_service_token_notify(AccessAdoption& adoption, TokenNotifySender sender);

}  // namespace corvane::auth::auth_session_adopt
