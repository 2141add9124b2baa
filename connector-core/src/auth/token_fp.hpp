#pragma once
// How the sign-in names a token anywhere but where it is used or stored: logs, events, files
// and comparisons carry its fingerprint only.

#include <optional>
#include <string>
#include <string_view>

namespace corvane::auth {

// The first four bytes of the token's SHA-256 as eight lower-case hexadecimal digits.
std::string token_fp(std::string_view token);

// The fingerprint as logs write it: "none" when there is none.
std::string fp_or_none(const std::optional<std::string>& fp);

}  // namespace corvane::auth
