#pragma once
// UTF-8 checks for texts that come from outside (paths, environment values, device data).

#include <string_view>

namespace corvane::utf8 {

// Strict: rejects overlong forms, surrogates and values past U+10FFFF.
bool is_valid_utf8(std::string_view text);

}  // namespace corvane::utf8
