#pragma once
// The cloud backend's API origin, the one deployment setting every backend call is built on,
// and the fleet key that backend shares with its installations.

#include <optional>
#include <string>
#include <string_view>

namespace corvane::backend_origin {

inline constexpr const char* kDefaultApiOrigin = "https://api.corvane.io";
inline constexpr const char* kApiOriginVariable = "CORVANE_API_ORIGIN";

// CORVANE_API_ORIGIN when it is an http or https origin (scheme and authority, no path),
// otherwise the production origin. No trailing slash.
std::string api_origin();

// The key the backend expects on fleet diagnostics uploads and polls, shared with the backend's
// deployment. There is no built-in value: while CORVANE_FLEET_KEY is unset or blank, no fleet
// upload or poll is sent at all.
inline constexpr const char* kFleetKeyVariable = "CORVANE_FLEET_KEY";
std::optional<std::string> fleet_key();

// `text` without trailing slashes when that is an http or https origin (scheme and authority,
// no path, query or user part); nothing otherwise. Every origin setting is read through it.
std::optional<std::string> parse_origin(std::string_view text);

}  // namespace corvane::backend_origin
