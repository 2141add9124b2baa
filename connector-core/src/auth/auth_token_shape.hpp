#pragma once
// Whether a text can be a token at all: torn writes have left key names or the machine
// identifier where the refresh token belongs, and a token endpoint's answer is outside input.

#include <string_view>

namespace corvane::auth::auth_token_shape {

// Plausible: 12 ASCII letters or digits, or "v1." and 10 bytes in all, or any other 20 bytes;
// only the characters of a bearer token (letters, digits, "-", ".", "_", "~", "+", "/", with
// "=" padding at the end), so no control byte, quote or space reaches "auth.json"; never
// empty, a key name or something that looks like the machine identifier.
bool is_valid_refresh_token(std::string_view token);

// A JWT in compact form: three non-empty unpadded base64url segments joined by ".", of which
// the first two decode to JSON objects.
bool is_jwt_access_token(std::string_view token);

// "12", "v2" or "other": the token's shape for logs, never the token.
std::string_view refresh_token_len_bucket(std::string_view token);

// A prefix of the machine identifier, or a text holding a "-" that starts with the identifier's
// part before its first "-". Reads "machine_id" in the data directory on every call (creating
// an identifier when none is stored).
bool token_matches_machine_id_prefix(std::string_view token);

// A key name ("refresh_token", "refreshToken") stored in place of the value, or the machine
// identifier's prefix: what a torn write leaves.
bool is_torn_refresh_token(std::string_view token);

}  // namespace corvane::auth::auth_token_shape
