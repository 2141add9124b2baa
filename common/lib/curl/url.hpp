#pragma once
// libcurl's URL parser: the reading of a URL that every fetch of ours makes when it connects,
// so a check of the host judges the host that is connected to.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace corvane::curl {

struct UrlParts {
  std::string scheme;                 // lower-case
  std::string host;                   // empty when the URL names none; see parse_url
  std::optional<std::uint16_t> port;  // only when the URL writes one
};

// The URL as libcurl reads it. The host comes percent-decoded, an IPv4 address in any numeric
// form libcurl takes ("2130706433", "0x7f.1", "127.1") in dotted form, an IPv6 address in
// brackets without its zone, a name with non-ASCII letters as written (libcurl's own IDN
// conversion follows the process locale). Spaces are allowed (libcurl's fetches refuse them
// later); anything else libcurl refuses fails with "invalid url: {libcurl's words}".
Result<UrlParts> parse_url(std::string_view text);

}  // namespace corvane::curl
