#pragma once
// The refresh grant as the sign-in uses it: the guards that keep a token from being sent at
// all (a dead session, another process owning refresh, a token already refused), then the one
// POST of the HTTP half with the token bookkeeping wired in. Blocking: callers run it on the
// blocking pool or a thread of their own.

#include <string_view>

#include "auth/auth_endpoint.hpp"
#include "auth/auth_refresh_http.hpp"

namespace corvane::auth {

struct AuthHealthPublisher;
struct AuthProcessState;
struct DeadRefreshFps;

// The hooks that tie the HTTP half to the sign-in: fingerprints of `token_fp`, the refresh-token
// shape test, and a refusal that says "already used" marks the sent fingerprint dead in `dead`
// and counts a burn in `health`; any other refusal sees the grant through
// ("auth.refresh.pending" is cleared). Both outlive the hooks.
auth_refresh_http::RefreshGrantHooks refresh_grant_hooks(DeadRefreshFps& dead, AuthHealthPublisher& health);

// Fails without sending anything with the refusal text ("auth_reauth_required" or
// "session_expired") while the session is dead, with
// "refresh endpoint owned by another process — use ensure_fresh_token" when this process may
// not refresh, and with "refresh fp={} is dead (refresh_token_already_used) — waiting for
// fresh auth.json" for a refused token; otherwise notes the grant as sent
// ("auth.refresh.pending", synced) and returns the HTTP half's result. The caller clears the
// note once the answer is dealt with.
Result<auth_refresh_http::RefreshedTokens> refresh_access_token(
    AuthProcessState& auth, std::string_view refresh_token,
    const auth_endpoint::RefreshGrantSettings& settings = auth_endpoint::refresh_grant_settings());

}  // namespace corvane::auth
