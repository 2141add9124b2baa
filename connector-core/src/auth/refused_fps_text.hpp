#pragma once
// The text form of "auth.refused_fps": a compact JSON array of fingerprints, or one per line
// in a file written by hand or by an older writer.

#include <set>
#include <string>
#include <string_view>

namespace corvane::auth {

using FingerprintSet = std::set<std::string, std::less<>>;

// The set a file's text holds: a JSON array of strings, or else one fingerprint per line
// (trimmed, empty lines skipped). Blank text is the empty set.
FingerprintSet parse_refused_fps(std::string_view text);

// The set as a compact JSON array (bytes that are not UTF-8 replaced).
std::string refused_fps_text(const FingerprintSet& set);

}  // namespace corvane::auth
