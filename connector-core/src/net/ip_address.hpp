#pragma once
// An address as the kernel holds it, not as it is written: "2001:db8::1", "2001:0DB8:0:0::1"
// and "[2001:db8::1]" are one address, and so are "10.8.0.2" and "::ffff:10.8.0.2". Rules that
// ask whether an address is this computer's compare these, never texts.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

struct sockaddr;

namespace corvane::ip_address {

// Sixteen bytes in network order; an IPv4 address in its IPv4-mapped form (::ffff:a.b.c.d),
// which is how a dual-stack socket connects to it.
struct IpAddress {
  std::array<std::uint8_t, 16> bytes{};
  auto operator<=>(const IpAddress&) const = default;
};

// An IPv4 (dotted quad) or IPv6 literal, in brackets or not; an IPv6 zone index ("%eth0")
// names an interface, not another address, and is left out. Nothing for anything else.
std::optional<IpAddress> parse(std::string_view text);

// The address of an AF_INET or AF_INET6 socket address; nothing for another family.
std::optional<IpAddress> from_socket_address(const sockaddr* address);

}  // namespace corvane::ip_address
