#pragma once
// The first thing the application does: raise its soft limit of open files, because every
// stream, renderer connection and catalogue handle needs one. Reported on standard error,
// since no log exists yet; nothing here stops the start.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace corvane::app {

inline constexpr std::uint64_t kOpenFileTarget = 10240;

struct OpenFileLimits {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
};

// How the limits are read and written; tests replace the system calls.
struct OpenFileLimitAccess {
  // The limits, or the system error text.
  std::function<std::optional<OpenFileLimits>(std::string& error)> read;
  // Sets the soft limit, keeping the hard limit as it is; false with the error text on failure.
  std::function<bool(std::uint64_t soft, std::string& error)> set_soft;
};

OpenFileLimitAccess system_open_file_limit_access();

// Raises the soft limit to the smaller of the hard limit and 10240 when it is below that, and
// answers the "[startup]" line it printed (with its line feed).
std::string raise_open_file_limit(const OpenFileLimitAccess& access);

}  // namespace corvane::app
