#pragma once
// When a stored modification time still counts as the current one: file systems and copies
// round times differently, and network shares more coarsely.

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::local::scanner::mtime_tolerance {

// Equal texts match; otherwise both must parse as RFC 3339 and differ by fewer than 3 whole
// seconds (6 on a network library path).
bool mtimes_match_for_path(std::string_view stored, std::string_view current,
                           std::string_view path);
// The same rule for times in nanoseconds since the epoch; `path` is looked at only when the
// times differ.
bool mtimes_match_for_path(std::int64_t stored_ns, std::int64_t current_ns, std::string_view path);

// Nanoseconds since the epoch of an RFC 3339 time with any offset; none when it does not parse.
std::optional<std::int64_t> parse_rfc3339_ns(std::string_view text);

}  // namespace corvane::local::scanner::mtime_tolerance
