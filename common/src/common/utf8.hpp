#pragma once
// UTF-8 checks for texts that come from outside (paths, environment values, device data).

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::utf8 {

// Strict: rejects overlong forms, surrogates and values past U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The text with every maximal invalid subsequence replaced by one U+FFFD, as the Unicode
// standard recommends: valid text comes back unchanged.
std::string to_valid_utf8(std::string_view bytes);

// The length of the well-formed sequence at the front of `bytes` (1 for ASCII), or 0 when
// `bytes` is empty or starts with no well-formed sequence.
std::size_t well_formed_length(std::string_view bytes);

// The first `count` code points of valid UTF-8 text (all of it when it is shorter).
std::string_view first_code_points(std::string_view text, std::size_t count);

}  // namespace corvane::utf8
