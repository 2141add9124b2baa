#pragma once
// The forms an origin's header values must have before the proxy hands them to a renderer.
// A renderer reads the proxy's reply head as the origin's word: a value with a bare CR or any
// other control byte in it could end a line where the origin chose, so a value that is not of
// its header's own form is never relayed.

#include <string_view>

namespace corvane::proxy {

// Content-Length: one or more decimal digits.
bool is_content_length_form(std::string_view value);
// Content-Range: "bytes first-last/total", "bytes first-last/*" or "bytes */total", decimal
// digits only.
bool is_content_range_form(std::string_view value);
// Accept-Ranges and the like: tokens separated by commas, with optional spaces around them.
bool is_token_list_form(std::string_view value);

}  // namespace corvane::proxy
