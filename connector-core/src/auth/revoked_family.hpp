#pragma once
// A refresh token family the backend revoked: the tombstone "auth.json.revoked", the end of
// the stored sign-in, and the full treatment of a refused token.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::auth {

struct AuthProcessState;

// "auth.json.revoked" in the data directory.
std::filesystem::path revoked_tombstone_path();

// The tombstone's "fp" when it is a non-empty string; nothing for a missing or malformed file.
std::optional<std::string> read_revoked_tombstone_fp();

// The tombstone's text: "fp", "invalidated_at" (Unix seconds) and "reason", in that order.
std::string revoked_tombstone_text(std::string_view fp, long long invalidated_at_unix);

// Remembers the fingerprint as refused, writes the tombstone, deletes "auth.json" and the
// access-token copy. File errors are ignored.
void invalidate_auth_json_for_revoked_family(std::string_view fp);

// A refresh token the backend refused as used or revoked: dead in this process and on disk,
// its family revoked, the session marked expired.
void refuse_identical_refresh_fingerprint(AuthProcessState& auth, std::string_view fp);

// The token of `fp` was answered "already used" after a grant of it had gone unanswered: the
// answer was lost to a crash, the family went with it, nobody stole anything. The token is
// refused for good, the sign-in and its access-token copy removed and the session ended as an
// interrupted sign-in; no tombstone is written.
void end_interrupted_sign_in(AuthProcessState& auth, std::string_view fp);

}  // namespace corvane::auth
