#pragma once
// The build's identity, the same text in both programs.

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::build_info {

std::string_view version();
// Seven lower-case hex digits of the commit the build came from; "0000000" outside a checkout.
std::string_view git_sha();
// Unix seconds of the commit the build came from (a build time that rebuilds reproduce); 0
// outside a checkout.
std::int64_t build_unix_time();
// "[Service] Corvane v{} ({})".
std::string service_startup_line();

}  // namespace corvane::build_info
