#pragma once
// The access token the sign-in keeps in the data directory, for calls to the cloud backend.

#include <optional>
#include <string>

namespace corvane::tunnel {

// The trimmed content of "auth_token" in the data directory; none when the file is missing,
// unreadable or blank.
std::optional<std::string> load_auth_token();

}  // namespace corvane::tunnel
