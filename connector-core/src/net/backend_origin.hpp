#pragma once
// The cloud backend's API origin, the one deployment setting every backend call is built on.

#include <optional>
#include <string>
#include <string_view>

namespace corvane::backend_origin {

inline constexpr const char* kDefaultApiOrigin = "https://api.corvane.io";
inline constexpr const char* kApiOriginVariable = "CORVANE_API_ORIGIN";

// CORVANE_API_ORIGIN when it is an http or https origin (scheme and authority, no path),
// otherwise the production origin. No trailing slash.
std::string api_origin();

// `text` without trailing slashes when that is an http or https origin (scheme and authority,
// no path, query or user part); nothing otherwise. Every origin setting is read through it.
std::optional<std::string> parse_origin(std::string_view text);

}  // namespace corvane::backend_origin
