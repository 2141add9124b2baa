#pragma once
// The copy of the current access token that the library's backend calls send.

#include <optional>
#include <string>

namespace corvane::tunnel {

// The content of "auth_token" in the data directory, trimmed of surrounding white space;
// nothing when the file is missing, unreadable or blank.
std::optional<std::string> load_auth_token();

}  // namespace corvane::tunnel
