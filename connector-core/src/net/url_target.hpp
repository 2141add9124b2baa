#pragma once
// Where a URL leads, as the one URL parser that our fetches connect with reads it. Every check
// of a URL that a renderer is handed or that the proxy fetches judges this host, so a spelling
// that parsers read more leniently than the text suggests ("http:/127.0.0.1", "http://0x7f.1")
// is judged by the host it reaches.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace corvane::url_target {

inline constexpr std::string_view kNoHostCode = "no_host";

struct UrlTarget {
  std::string scheme;  // lower-case
  // Lower-case, without IPv6 brackets or trailing dots, a name with non-ASCII letters in its
  // IDNA form; an IPv4 address in any numeric form HTTP clients take is written dotted
  // ("127.0.0.1" for "2130706433" or "0x7f.1."), an IPv6 address in its canonical text.
  std::string host;
  std::optional<std::uint16_t> port;  // only when the URL writes one
};

// Fails with "invalid url: {why}" when the parser refuses the text (a backslash anywhere
// included), and with "no host" (code kNoHostCode) when it names no host.
Result<UrlTarget> read_url_target(std::string_view url);

// "localhost" and the names under it, and the addresses of address_scope: a host that is
// always the machine that connects, or its own link.
bool is_host_only(std::string_view host);

}  // namespace corvane::url_target
