#include "open_file_limit.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include <fmt/core.h>

namespace corvane::app {
namespace {

// Values above the largest signed 64-bit number (an unlimited hard limit) count as that number.
std::uint64_t as_signed_range(rlim_t value) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return std::min<std::uint64_t>(static_cast<std::uint64_t>(value), kMax);
}

}  // namespace

OpenFileLimitAccess system_open_file_limit_access() {
  OpenFileLimitAccess access;
  access.read = [](std::string& error) -> std::optional<OpenFileLimits> {
    struct rlimit limits {};
    if (::getrlimit(RLIMIT_NOFILE, &limits) != 0) {
      error = std::strerror(errno);
      return std::nullopt;
    }
    return OpenFileLimits{as_signed_range(limits.rlim_cur), as_signed_range(limits.rlim_max)};
  };
  access.set_soft = [](std::uint64_t soft, std::string& error) {
    struct rlimit limits {};
    if (::getrlimit(RLIMIT_NOFILE, &limits) != 0) {
      error = std::strerror(errno);
      return false;
    }
    limits.rlim_cur = static_cast<rlim_t>(soft);
    if (::setrlimit(RLIMIT_NOFILE, &limits) != 0) {
      error = std::strerror(errno);
      return false;
    }
    return true;
  };
  return access;
}

std::string raise_open_file_limit(const OpenFileLimitAccess& access) {
  std::string error;
  const std::optional<OpenFileLimits> limits = access.read(error);
  std::string line;
  if (!limits) {
    line = fmt::format("[startup] getrlimit failed: {} \u2014 continuing\n", error);
  } else {
    const std::uint64_t target = std::min(limits->hard, kOpenFileTarget);
    if (limits->soft >= target) {
      line = fmt::format("[startup] RLIMIT_NOFILE already adequate: soft={}, hard={}\n",
                         limits->soft, limits->hard);
    } else if (access.set_soft(target, error)) {
      line = fmt::format("[startup] RLIMIT_NOFILE raised: {} -> {} (hard cap {})\n", limits->soft,
                         target, limits->hard);
    } else {
      line = fmt::format("[startup] RLIMIT_NOFILE raise failed: {} (continuing with soft={})\n",
                         error, limits->soft);
    }
  }
  std::fputs(line.c_str(), stderr);
  return line;
}

}  // namespace corvane::app
