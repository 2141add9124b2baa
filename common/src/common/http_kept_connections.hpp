#pragma once
// The HTTP client's road for plain-HTTP requests that keep their connection (a renderer's
// control endpoint, polled several times a second): one kept-alive TCP connection per peer
// (host and port), shared by every thread and reused across requests, the request written by
// us and the answer read by the lenient reader. Only the client itself uses it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/http_client.hpp"
#include "common/result.hpp"

namespace corvane::http_wire {

// Short text held inline, for the parts of a target: no allocation on the way of a request.
class InlineText {
 public:
  static constexpr std::size_t kCapacity = 63;
  // False (and the text unchanged) when the result would not fit.
  bool append(std::string_view text);
  std::string_view view() const { return {bytes_.data(), size_}; }
  // The text followed by a NUL, for the system's parsers.
  const char* c_str() const { return bytes_.data(); }

 private:
  std::array<char, kCapacity + 1> bytes_{};
  std::size_t size_ = 0;
};

// An http:// URL whose host is an IP address literal, split for the request line. Its path is a
// view into the URL it was read from.
struct PlainHttpTarget {
  InlineText address;  // without brackets
  bool is_ipv6 = false;
  std::uint16_t port = 80;
  // The pool's key, host and port: "192.168.1.20:49152", "[fe80::1]:8080".
  InlineText peer_key;
  // Host's value: the key, or its bare host on port 80.
  std::string_view host_header() const { return peer_key.view().substr(0, host_header_size); }
  std::size_t host_header_size = 0;
  // As the URL has it: empty, or starting with '?', where the request line puts "/" first.
  std::string_view path_and_query;
};

// The target of a URL this road can take: nothing for https, host names (they need the
// resolver), user info, zone ids or bytes a request line cannot carry. Valid while `url` is.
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
