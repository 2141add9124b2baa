#pragma once
// Reading the persisted sign-in: the one reader of "auth.json" both programs use.

#include <optional>
#include <string>

#include "auth/auth_credentials.hpp"
#include "common/result.hpp"

namespace corvane::auth {

struct AuthHealthPublisher;
struct AuthProcessState;

// Repairs the file on disk first, then reads and checks it: a torn or implausible refresh
// token, or a blank user id, is refused; in the service, a file restored after the user signed
// out is moved aside. Reads the disk every time and remembers the token's fingerprint in `auth`.
// Error texts never hold the token.
Result<AuthCredentials> read_auth_json(AuthProcessState& auth);

// The fingerprint of the refresh token `read_auth_json` returns (with all its effects);
// nothing when it fails.
std::optional<std::string> current_disk_refresh_fp(AuthProcessState& auth);

// What a caller answers when it refuses to hand out a token: "auth_reauth_required" when the
// user must sign in again, else "session_expired".
std::string auth_refusal_error(AuthHealthPublisher& health);

}  // namespace corvane::auth
