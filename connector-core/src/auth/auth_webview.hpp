#pragma once
// The page never rotates a refresh token itself: a script wraps its fetch so that every token
// refresh it sends is answered by the application's `ensure_fresh_token` command instead of
// the network, and a "session_expired" event clears the page's stored sign-in.

#include <functional>
#include <string_view>

#include "common/result.hpp"

namespace corvane::auth_webview {

std::string_view auth_rotation_script();

// Evaluates the script in the main page.
void inject_auth_rotation_script(const std::function<Status(std::string_view script)>& evaluate);

}  // namespace corvane::auth_webview
