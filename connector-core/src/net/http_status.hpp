#pragma once
// HTTP status texts shared by the stream server's replies and the SOAP client's error lines.

#include <string_view>

namespace corvane::http_status {

// The standard reason phrase of a status code, or "Error" when it has none.
std::string_view reason_phrase(int status);

}  // namespace corvane::http_status
