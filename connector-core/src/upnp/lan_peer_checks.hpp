#pragma once
// What a LAN peer may make this computer fetch. Any device on the network can send SSDP
// datagrams and descriptions, so a description is fetched only over plain http from the
// address that announced it, an answer to a unicast M-SEARCH counts only from the address
// that was asked, and the control URLs of a description only name the device itself.

#include <optional>
#include <string>
#include <string_view>

namespace corvane::upnp {

// True when `location` is an http URL whose host is `device_address` (the datagram's
// source). A loopback host passes only for a device that is itself on loopback.
bool is_description_location_of(std::string_view location, std::string_view device_address);

// True when `url` (made absolute) names the device at `device_address`.
bool url_names_device(std::string_view url, std::string_view device_address);

// The LOCATION of an answer to a unicast M-SEARCH sent to `queried_address`, when the answer
// came from that address and its LOCATION points there; nothing otherwise.
std::optional<std::string> unicast_msearch_answer_location(std::string_view answer, std::string_view source_address,
                                                           std::string_view queried_address);

}  // namespace corvane::upnp
