#include "service_control/build_info.hpp"

#include <fmt/core.h>

#ifndef CORVANE_GIT_SHA
#define CORVANE_GIT_SHA "0000000"
#endif
#ifndef CORVANE_BUILD_UNIX_TIME
#define CORVANE_BUILD_UNIX_TIME 0
#endif

namespace corvane::build_info {

std::string_view version() { return CORVANE_VERSION; }
std::string_view git_sha() { return CORVANE_GIT_SHA; }
std::int64_t build_unix_time() { return CORVANE_BUILD_UNIX_TIME; }
std::string service_startup_line() { return fmt::format("[Service] Corvane v{} ({})", version(), git_sha()); }

}  // namespace corvane::build_info
