#pragma once
// The optional expiry key a sign-in file may carry ("expires_at", else "expiresAt"): the record
// ignores it, but a value no writer of ours would produce marks the file as corrupt.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

namespace corvane::auth::auth_expiry {

// 2100-01-01T00:00:00Z: later expiries are not believed.
inline constexpr std::int64_t kLatestExpiryUnix = 4102444800;
// Integers from here up are Unix milliseconds.
inline constexpr std::int64_t kFirstMillisecondsValue = 1000000000000;

// The value of "expires_at", else of "expiresAt"; nothing when neither is there or the file
// is not an object.
std::optional<nlohmann::json> auth_json_expires_at_field(const nlohmann::json& file);

// Nothing when the value is acceptable, else the reason it is not.
std::optional<std::string> classify_auth_expires_at(const nlohmann::json& value);

// The value as Unix seconds (milliseconds divided down), or the reason it is out of range.
std::variant<std::int64_t, std::string> normalize_auth_expiry_unix(std::int64_t value);

}  // namespace corvane::auth::auth_expiry
