#pragma once
// The page's side of the switch to the alternate API host: a script that wraps the page's
// fetch so that its sign-in requests ("/api/auth/" on the primary API host) that fail on the
// network are retried once on the alternate host, and shows the filter message as a banner.

#include <functional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace corvane::api_hostname::webview {

// The script for these host names and the user message.
std::string api_hostname_fallback_script(std::string_view primary_host, std::string_view alternate_host);

// Evaluates the script, built on the same host names as the native sender, in the main page.
void inject_api_hostname_fallback_script(const std::function<Status(std::string_view script)>& evaluate);

}  // namespace corvane::api_hostname::webview
