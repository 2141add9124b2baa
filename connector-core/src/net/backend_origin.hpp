#pragma once
// The cloud backend's API origin, the one deployment setting every backend call is built on.

#include <string>

namespace corvane::backend_origin {

inline constexpr const char* kDefaultApiOrigin = "https://api.corvane.io";
inline constexpr const char* kApiOriginVariable = "CORVANE_API_ORIGIN";

// CORVANE_API_ORIGIN when it is an http or https origin (scheme and authority, no path),
// otherwise the production origin. No trailing slash.
std::string api_origin();

}  // namespace corvane::backend_origin
