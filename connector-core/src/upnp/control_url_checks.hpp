#pragma once
// Whether a control URL of a renderer record may be trusted: it must point at the device's own
// address, and the AVTransport URL guessed for a device without a description is told apart
// from one a description gave.

#include <string_view>

namespace corvane::discovery_logic {

// The URL's host is exactly `ip` (user information and port aside).
bool control_url_host_matches_ip(std::string_view url, std::string_view ip);

// The guessed "/MediaRenderer/AVTransport/Control" on port 1400 or 38400 of the device's own address.
bool is_synthetic_avtransport_url(std::string_view url, std::string_view ip);

}  // namespace corvane::discovery_logic
