#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace corvane::base64 {

std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);
// Strict: only the standard alphabet, a length that is a multiple of four, canonical padding
// (padding only at the end, unused bits zero). Errors name the first fault.
Result<std::string> decode(std::string_view text);
// Unpadded base64url (RFC 4648 section 5, as JWTs write it), just as strict: only "-" and "_"
// in place of "+" and "/", no padding, unused bits zero.
Result<std::string> decode_url_unpadded(std::string_view text);

}  // namespace corvane::base64
