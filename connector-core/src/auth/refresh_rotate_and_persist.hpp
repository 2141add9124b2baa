#pragma once
// The one refresh of the sign-in a process makes durable: one at a time in the process (the
// refresh slot) and between the two programs ("auth.refresh.lock"), always from the newest
// refresh token on disk, a rotated token persisted and read back before the new access token
// is taken into use. Blocking: callers run it on the blocking pool or a thread of their own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/auth_credentials.hpp"
#include "auth/auth_refresh_owner.hpp"
#include "auth/refresh_outcome_memory.hpp"

namespace corvane::auth {

struct AuthHealthPublisher;
struct AuthProcessState;

// `caller` names the caller in log lines and beacons; `known` serves only when "auth.json"
// cannot be read, and to name the caller's view in log lines. `refused_access_token`: the
// access token a 401 refused, when that forced this refresh; the last outcome is not reused
// when it holds that token.
Result<RefreshOutcome> refresh_rotate_and_persist(AuthProcessState& auth, std::string_view caller,
                                                  const AuthCredentials& known,
                                                  const std::optional<std::string>& refused_access_token = std::nullopt);

// After a successful grant for the token of `sent` (fingerprint `sent_fp`): drops a result whose
// starting token was replaced on disk meanwhile, persists and verifies a rotated token, and only
// then adopts `access_token`.
Result<RefreshOutcome> finish_refresh_rotate_and_persist(AuthProcessState& auth, std::string_view sent_fp,
                                                         std::string_view access_token, std::string_view refresh_token,
                                                         const AuthCredentials& sent);

// "success", "session_expired" (the refusal text, or "session_expired" itself) or "error".
std::string_view refresh_outcome_label(AuthHealthPublisher& health, const Result<RefreshOutcome>& outcome);

// The log line and diagnostic event "auth_refresh_beacon" of one refresh outcome; a change of
// the refresh owner since the one `auth` saw last also writes "auth_owner_flip".
void emit_refresh_beacon(AuthProcessState& auth, std::string_view caller, std::uint64_t coalesced, std::string_view outcome,
                         std::string_view old_fp, const std::optional<std::string>& new_fp, bool rotated,
                         std::uint64_t lock_wait_ms);

}  // namespace corvane::auth
