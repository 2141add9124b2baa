#pragma once
// The record of one attempt to find a device description at an address by hand (unicast
// M-SEARCH or a fixed descriptor URL), shared by the probes that try addresses one by one.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::upnp {

// "[discovery] manual_probe ip={} port={} path={} outcome={}" and " detail={}" when the
// detail is not empty.
void log_manual_probe_attempt(std::string_view ip, std::uint16_t port, std::string_view path,
                              std::string_view outcome, std::string_view detail);

// Port and path of a probe URL ("http://host:port/path"); port 80 and "/" where absent.
std::pair<std::uint16_t, std::string> parse_probe_url_parts(std::string_view url);

}  // namespace corvane::upnp
