#pragma once
// The backend environment this application talks to.

#include <string>

namespace corvane::commands {

// CORVANE_ENV exactly as set (no trimming, no case change; empty stays empty); "production"
// when unset or not valid UTF-8.
std::string resolve_environment();

}  // namespace corvane::commands
