#pragma once
// The session declared expired: once a token family is found revoked, or the credentials are
// cleared, every refresh grant of this process fails without touching the network until a new
// sign-in is persisted or reloaded.

#include <string_view>

namespace corvane::auth {

// Whether the session was declared expired (read without a lock).
bool session_marked_dead();

// Declares the session expired, once: logs it, records a burn of a revoked family in the
// authentication health and, in the service, forwards "session_expired" to the application.
void mark_session_expired(std::string_view reason);

// A new sign-in was persisted or reloaded: refreshes may run again.
void revive_session();

}  // namespace corvane::auth
