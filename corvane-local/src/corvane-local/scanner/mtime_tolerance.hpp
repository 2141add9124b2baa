#pragma once
// When a stored modification time still counts as the current one: file systems and copies
// round times differently, and network shares more coarsely.

#include <string_view>

namespace corvane::local::scanner::mtime_tolerance {

// Equal texts match; otherwise both must parse as RFC 3339 and differ by fewer than 3 whole
// seconds (6 on a network library path).
bool mtimes_match_for_path(std::string_view stored, std::string_view current,
                           std::string_view path);

}  // namespace corvane::local::scanner::mtime_tolerance
