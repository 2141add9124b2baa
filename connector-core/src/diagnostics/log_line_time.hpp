#pragma once
// The moment a log line was written, read from the line itself: the "ts" member of a JSON
// event line, the stamp after the process tag of a connector log line
// ("[gui:PID] [2026-12-16 21:04:05.123456 +01:00] ..."), or a plain local stamp at the line's
// start ("2026-12-16 21:04:05 ...").

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::diagnostics_export {

// Whole seconds since the Unix epoch of an RFC 3339 date-time (fraction dropped); nothing for
// any other text.
std::optional<std::int64_t> rfc3339_unix_seconds(std::string_view text);

// Whole seconds since the Unix epoch of the line's stamp; nothing when the line carries none,
// the stamp lies before 1970, or a local stamp falls into a daylight-saving gap or overlap.
std::optional<std::int64_t> line_unix_seconds(std::string_view line);

}  // namespace corvane::diagnostics_export
