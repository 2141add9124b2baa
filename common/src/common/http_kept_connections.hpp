#pragma once
// The HTTP client's road for plain-HTTP requests that keep their connection (a renderer's
// control endpoint, polled several times a second): one kept-alive TCP connection per peer
// (host and port), shared by every thread and reused across requests, the request written by
// us and the answer read by the lenient reader. Only the client itself uses it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/http_client.hpp"
#include "common/result.hpp"

namespace corvane::http_wire {

// An http:// URL whose host is an IP address literal, split for the request line.
struct PlainHttpTarget {
  std::string address;  // without brackets
  bool is_ipv6 = false;
  std::uint16_t port = 80;
  std::string host_header;     // "192.168.1.20:49152", "[fe80::1]:8080", or the bare host on port 80
  std::string path_and_query;  // "/AVTransport/control", at least "/"
  std::string peer_key;        // the pool's key: host and port
};

// The target of a URL this road can take: nothing for https, host names (they need the
// resolver), user info, zone ids or bytes a request line cannot carry.
std::optional<PlainHttpTarget> plain_http_target(std::string_view url);

// Sends the request over the peer's kept connection (or a new one), with the request's time-outs
// and cancellation. A kept connection the peer closed while it was idle is replaced before
// anything is sent. One that fails without an answer after the request went out is replaced and
// the request sent again once only when that cannot do a thing twice: the request is safe to
// resend, or the peer reset the connection, which it does to bytes its program never read. A
// request that is not safe to resend goes on a kept connection only of a peer seen keeping
// them, and only a briefly idle one; a peer seen closing its connections after its answers
// without saying so gets no kept connections for a while.
Result<HttpResponse> send_over_kept_connection(const PlainHttpTarget& target, const HttpRequest& request,
                                               std::string_view user_agent);

// Closes every idle kept connection (a test starting clean, a network change).
void drop_kept_connections();

}  // namespace corvane::http_wire
