#include "net/ip_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

namespace corvane::ip_address {
namespace {

IpAddress from_ipv4_bytes(const void* network_order) {
  IpAddress address;
  address.bytes[10] = 0xFF;
  address.bytes[11] = 0xFF;
  std::memcpy(address.bytes.data() + 12, network_order, 4);
  return address;
}

IpAddress from_ipv6_bytes(const void* network_order) {
  IpAddress address;
  std::memcpy(address.bytes.data(), network_order, address.bytes.size());
  return address;
}

}  // namespace

std::optional<IpAddress> from_socket_address(const sockaddr* address) {
  if (address == nullptr) return std::nullopt;
  if (address->sa_family == AF_INET) return from_ipv4_bytes(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
  if (address->sa_family == AF_INET6) return from_ipv6_bytes(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
  return std::nullopt;
}

std::optional<IpAddress> parse(std::string_view text) {
  std::string literal(text);
  if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']') {
    literal = literal.substr(1, literal.size() - 2);
  }
  if (const auto percent = literal.find('%'); percent != std::string::npos && literal.find(':') < percent) {
    literal.resize(percent);
  }
  in_addr v4{};
  if (::inet_pton(AF_INET, literal.c_str(), &v4) == 1) return from_ipv4_bytes(&v4);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, literal.c_str(), &v6) == 1) return from_ipv6_bytes(&v6);
  return std::nullopt;
}

}  // namespace corvane::ip_address
