#pragma once
// The one wrapper over ICU: Unicode normalisation and full lower-casing of UTF-8 text, and the
// Unicode White_Space property (host names: idna.hpp). Nothing outside this folder includes ICU
// headers.

#include <string>
#include <string_view>

namespace corvane::icu {

// NFKC: compatibility decomposition then canonical composition. Invalid UTF-8 is replaced by
// U+FFFD.
std::string nfkc(std::string_view utf8);
// Full Unicode lower-casing (root locale): one code point may become several.
std::string to_lower(std::string_view utf8);
// Full Unicode upper-casing (one character may become several).
std::string to_upper(std::string_view utf8);
// The Unicode White_Space property.
bool is_white_space(char32_t code_point);
// Trims White_Space at both ends and joins the pieces between runs of it with one space.
std::string collapse_white_space(std::string_view utf8);
// Trims White_Space at both ends.
std::string_view trim_white_space(std::string_view utf8);

}  // namespace corvane::icu
