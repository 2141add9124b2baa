#include "net/address_scope.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

namespace corvane::address_scope {
namespace {

bool is_host_only_ipv4(std::uint32_t host_order) {
  const auto in = [&](std::uint32_t network, int bits) { return (host_order >> (32 - bits)) == (network >> (32 - bits)); };
  return in(0x00000000, 8) || in(0x7F000000, 8) || in(0xA9FE0000, 16);
}

bool is_host_only_ipv6(const in6_addr& address) {
  const auto* bytes = address.s6_addr;
  static constexpr std::array<unsigned char, 16> kZero{};
  if (std::memcmp(bytes, kZero.data(), 15) == 0 && (bytes[15] == 0 || bytes[15] == 1)) return true;  // :: and ::1
  if (bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80) return true;                                   // fe80::/10
  static constexpr std::array<unsigned char, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(bytes, kMapped.data(), kMapped.size()) != 0) return false;
  return is_host_only_ipv4((std::uint32_t{bytes[12]} << 24) | (std::uint32_t{bytes[13]} << 16) |
                           (std::uint32_t{bytes[14]} << 8) | std::uint32_t{bytes[15]});
}

}  // namespace

bool is_loopback_link_local_or_unspecified(std::string_view address) {
  std::string text(address);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  // A zone index ("fe80::1%eth0") names an interface, not another address.
  if (const auto percent = text.find('%'); percent != std::string::npos) text.resize(percent);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return is_host_only_ipv4(ntohl(v4.s_addr));
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return is_host_only_ipv6(v6);
  return false;
}

}  // namespace corvane::address_scope
