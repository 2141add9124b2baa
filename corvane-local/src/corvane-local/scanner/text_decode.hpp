#pragma once
// Decoding the text found inside audio files: every decoder is total (bad input becomes U+FFFD,
// never an error) and every result is valid UTF-8.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvane::local::scanner::text {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// UTF-8 with each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// ISO-8859-1: every byte is the code point of the same value.
std::string latin1_to_utf8(std::string_view bytes);
// UTF-16 units (an odd trailing byte ignored) with unpaired surrogates replaced by U+FFFD.
std::string utf16_to_utf8(std::span<const std::uint8_t> bytes, bool little_endian);

// Unicode White_Space at both ends removed.
std::string_view trim(std::string_view text);
// NUL characters at both ends removed.
std::string_view trim_nul(std::string_view text);

void append_utf8(std::string& out, std::uint32_t code_point);

}  // namespace corvane::local::scanner::text
