#include "proxy/upstream_target.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include <fmt/format.h>

#include "net/address_scope.hpp"
#include "net/lan_address.hpp"
#include "net/url_target.hpp"

namespace corvane::proxy {
namespace {

// Every address `host` resolves to, as literals; a literal host resolves to itself.
Result<std::vector<std::string>> resolve_upstream_host(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    return Error(fmt::format("upstream refused: dns error: {}: {}", host, ::gai_strerror(rc)));
  }
  std::vector<std::string> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (entry->ai_family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
    if (entry->ai_family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr;
    if (raw != nullptr && ::inet_ntop(entry->ai_family, raw, text, sizeof text) != nullptr) addresses.emplace_back(text);
  }
  ::freeaddrinfo(found);
  return addresses;
}

}  // namespace

Status check_upstream_addresses(std::string_view host, const std::vector<std::string>& resolved_addresses,
                                const std::vector<ip_address::IpAddress>& own_addresses) {
  if (resolved_addresses.empty()) return fail(fmt::format("upstream refused: {} resolves to no address", host));
  // Host-only addresses first: a name that is also this computer's loopback is never handed on
  // as one a renderer may reach.
  for (const auto& address : resolved_addresses) {
    if (address_scope::is_loopback_link_local_or_unspecified(address)) {
      return fail(fmt::format("upstream refused: {} resolves to {}, a loopback, link-local or unspecified address",
                              host, address));
    }
  }
  for (const auto& address : resolved_addresses) {
    const auto parsed = ip_address::parse(address);
    if (parsed && std::find(own_addresses.begin(), own_addresses.end(), *parsed) != own_addresses.end()) {
      return fail(fmt::format("upstream refused: {} resolves to {}, an address of this computer", host, address),
                  std::string(kOwnAddressRefusalCode));
    }
  }
  return {};
}

namespace {

constexpr std::string_view kRefusalPrefix = "upstream refused: ";

Status check_against_own_addresses(const LanAddress& lan_address, std::string_view host,
                                   const std::vector<std::string>& resolved_addresses) {
  // Without the listing, any of these could be this computer's own.
  const auto own = lan_address.own_addresses();
  if (!own) return fail(fmt::format("upstream refused: {}: this computer's own addresses could not be listed", host));
  return check_upstream_addresses(host, resolved_addresses, *own);
}

}  // namespace

HttpConnectJudge upstream_connection_judge(std::shared_ptr<const LanAddress> lan_address) {
  return [lan_address = std::move(lan_address)](const HttpConnectTarget& target) {
    return check_against_own_addresses(*lan_address, target.host, {std::string(target.address)});
  };
}

bool is_upstream_refusal(const Error& error) { return error.message.starts_with(kRefusalPrefix); }

Status check_upstream_target(const LanAddress& lan_address, std::string_view url) {
  auto target = url_target::read_url_target(url);
  if (!target) return fail("upstream refused: " + target.error().message);
  const std::string& host = target->host;
  auto resolved = resolve_upstream_host(host);
  if (!resolved) return std::move(resolved).error();
  return check_against_own_addresses(lan_address, host, *resolved);
}

bool is_origin_at_own_lan_address(const LanAddress& lan_address, std::string_view url) {
  const Status checked = check_upstream_target(lan_address, url);
  return !checked && checked.error().code == kOwnAddressRefusalCode;
}

}  // namespace corvane::proxy
