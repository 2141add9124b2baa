#pragma once
// SSDP header reading and the multicast socket set-up shared by the SSDP and SOOD listeners.
// Plain interface: sockets are passed as descriptors; the Asio side is in ssdp_asio.hpp.

#include <cstddef>
#include <optional>
#include <string_view>

#include "net/network_interfaces.hpp"

namespace corvane::upnp {

// The trimmed value of the first line that starts with `name` (any letter case), or nothing
// when no line starts with it or that line has no ':'. A slice of `message`.
std::optional<std::string_view> extract_header(std::string_view message, std::string_view name);

// How many device keys the skip report remembers (the most recently reported ones).
inline constexpr std::size_t kSkipWarnMemory = 512;

// Reports a device a discovery pass had to skip: a warning the first time a device key is
// seen (among the last kSkipWarnMemory keys), a debug line afterwards.
void ssdp_skip_warn_once(std::string_view device_key, std::string_view reason);

// Joins `group` on every LAN interface (or the system's default one when there is none).
// True when the socket is a member on at least one interface.
bool join_multicast_on_lan_interfaces(int socket, const network_interfaces::Ipv4Address& group,
                                      std::string_view label);
bool join_multicast_on_lan_interfaces(int socket, const network_interfaces::Ipv4Address& group,
                                      std::string_view label,
                                      const network_interfaces::InterfaceLister& lister);

// A blocking IPv4 UDP socket bound to 0.0.0.0:`port` with address reuse only. Port reuse is
// left off on purpose: on Linux, sockets sharing a port through SO_REUSEPORT split unicast
// datagrams between them, so a reply could land in a socket that does not wait for it;
// address reuse alone still lets every listener of the port receive each multicast datagram.
// -1 on failure.
int open_multicast_listener_socket(std::uint16_t port);

}  // namespace corvane::upnp
