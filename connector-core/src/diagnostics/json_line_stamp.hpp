#pragma once
// The top-level "ts" member of a log line that is one whole JSON object. A full parse of every
// line of a diagnostic log tail would dominate the export, so most lines are read by a single
// quick pass over a plain form of JSON; only lines outside that form go to the full parser.

#include <optional>
#include <string>
#include <string_view>

namespace corvane::diagnostics_export {

// The quick pass: `decided` when the whole line is one object in the plain form (strings of
// printable ASCII without escapes, numbers without an exponent, nesting of at most 64 levels),
// with the last top-level "ts" string in `stamp` (nothing when the last "ts" is not a string or
// there is none). Every line it decides is valid JSON, so it answers as the full parse would.
struct QuickStampScan {
  bool decided = false;
  std::optional<std::string_view> stamp;
};
QuickStampScan quick_top_level_stamp(std::string_view line);

// The full parse: the last top-level "ts" string when the line is one valid JSON object.
std::optional<std::string> parsed_top_level_stamp(std::string_view line);

}  // namespace corvane::diagnostics_export
