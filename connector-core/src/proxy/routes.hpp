#pragma once
// The route table: which route answers a request, tested in a fixed order.

#include <cstdint>
#include <string>
#include <string_view>

#include "proxy/context.hpp"
#include "proxy/reply.hpp"
#include "proxy/request.hpp"

namespace corvane::proxy {

struct Peer {
  std::string address;  // dotted quad for IPv4
  std::uint16_t port = 0;
  // "address:port", IPv6 in brackets.
  std::string socket_text() const;
  // 127.0.0.0/8 or ::1, also written as an IPv4-mapped IPv6 address.
  bool is_loopback() const;
};

enum class Route {
  register_file,
  yield_canonical,
  instance,
  health,
  transport_invoke,
  transport_invoke_options,
  scan_skip_retry,
  scan_skip_retry_all,
  evict_enrichment_covers,
  tunnel_api,
  artwork,
  thumbnail,
  cover,
  stream,
  not_found,
};

// The route for a method and path; routes whose provider is missing are not in the table.
Route select_route(const ProxyContext& context, std::string_view method, std::string_view path);

// Answers one request.
Reply handle_request(const ProxyContext& context, const Request& request, const Peer& peer);

}  // namespace corvane::proxy
