#pragma once
// The session declared expired: once a token family is found revoked, or the credentials are
// cleared, every refresh grant of this process fails without touching the network until a new
// sign-in is persisted or reloaded.

#include <atomic>
#include <string_view>

namespace corvane::auth {

struct AuthHealthPublisher;

// Set when the session is declared expired, cleared by a new sign-in; read without a lock.
struct SessionDeadMark {
  std::atomic<bool> dead{false};
};

// Whether the session was declared expired.
bool session_marked_dead(const SessionDeadMark& mark);

// Declares the session expired, once: logs it, records a burn of a revoked family in the
// authentication health, publishes "session_expired" (`publish_session_expired`) and reports
// an incident.
void mark_session_expired(SessionDeadMark& mark, AuthHealthPublisher& health, std::string_view reason);

// The reason a session ends with when a grant's answer was lost and the family went with it.
inline constexpr std::string_view kSignInInterruptedReason = "sign_in_interrupted";

// Declares the session expired as above, recorded as an interrupted sign-in rather than a
// revoked family: the authentication health, "session_expired" (which the application's own
// page gets too) and the incident carry that reason.
void mark_session_interrupted(SessionDeadMark& mark, AuthHealthPublisher& health);

// A new sign-in was persisted or reloaded: refreshes may run again.
void revive_session(SessionDeadMark& mark);

}  // namespace corvane::auth
