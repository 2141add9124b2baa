#pragma once
// The access token the sign-in keeps in the data directory, for calls to the cloud backend.

#include <optional>
#include <string>
#include <string_view>

namespace corvane::tunnel {

// The trimmed content of "auth_token" in the data directory; none when the file is missing,
// unreadable, blank or a symbolic link (a link could hand us another file's content as a token).
std::optional<std::string> load_auth_token();

// Writes the token as "auth_token" in the data directory (created when missing), owner-only
// and replaced atomically. A failure is logged, not reported.
void save_auth_token(std::string_view token);

// Deletes "auth_token" when it exists (a deletion error is ignored) and logs
// "[Tunnel] auth_token removed from disk".
void clear_auth_token_file();

}  // namespace corvane::tunnel
