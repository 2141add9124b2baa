#include "listeners.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <cctype>

#include "relay_connection.hpp"
#include "shared/connection_threads.hpp"

namespace corvane::fake_cloud {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Fleet snapshots go up to 5 MiB of JSON lines, escaped inside one JSON text.
constexpr std::uint64_t kBodyLimit = 16 * 1024 * 1024;

void reset_on_close(int handle) {
  const linger abort_on_close{1, 0};
  ::setsockopt(handle, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
}

// Reads the first TLS record (the ClientHello), then makes the close send a reset.
void reset_after_client_hello(int handle) {
  std::uint8_t header[5];
  if (::recv(handle, header, sizeof header, MSG_WAITALL) == static_cast<ssize_t>(sizeof header)) {
    std::size_t left = (std::size_t{header[3]} << 8) | header[4];
    char buffer[4096];
    while (left > 0) {
      const auto got = ::recv(handle, buffer, std::min(left, sizeof buffer), 0);
      if (got <= 0) break;
      left -= static_cast<std::size_t>(got);
    }
  }
  reset_on_close(handle);
}

Request to_request(const http::request<http::string_body>& message, const std::string& role, const std::string& peer) {
  Request request;
  request.listener = role;
  request.peer = peer;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  for (const auto& field : message) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    request.headers[name] = std::string(field.value());
  }
  request.body = message.body();
  return request;
}

}  // namespace

struct Listeners::Impl {
  Impl(Cloud& cloud) : cloud(cloud), tls(ssl::context::tls_server) {}

  Cloud& cloud;
  ssl::context tls;
  std::list<peers::ConnectionThreads> servers;

  // Holds a stalled request until the client goes away or the cloud stops.
  static void hold(const peers::ConnectionThreads& server, int handle) {
    while (!server.stopping()) {
      pollfd wait{handle, POLLRDHUP, 0};
      if (::poll(&wait, 1, 100) > 0 && (wait.revents & (POLLRDHUP | POLLHUP | POLLERR))) return;
    }
  }

  // A chunked body of spaces until the client hangs up or the cloud stops.
  template <class Stream>
  static void write_endless(const peers::ConnectionThreads& server, Stream& stream, const Reply& reply) {
    const std::string head = "HTTP/1.1 200 OK\r\nServer: CorvaneFakeCloud/1.0\r\nContent-Type: " + reply.content_type +
                             "\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
    beast::error_code error;
    asio::write(stream, asio::buffer(head), error);
    while (!error && !server.stopping()) asio::write(stream, asio::buffer(chunk), error);
  }

  template <class Stream>
  void serve_requests(peers::ConnectionThreads& server, Stream& stream, int handle, const std::string& role,
                      const std::string& peer) {
    beast::flat_buffer buffer;
    while (!server.stopping()) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      beast::error_code error;
      http::read(stream, buffer, parser, error);
      if (error) return;
      const auto request = to_request(parser.get(), role, peer);
      if constexpr (!std::is_same_v<Stream, tcp::socket>) {
        if (role != "control" && beast::websocket::is_upgrade(parser.get()) && request.path() == "/") {
          return serve_relay(server, stream, handle, cloud, parser.release(), request);
        }
      }
      const auto reply = role == "control" ? cloud.control(request) : cloud.answer(request);
      if (reply.kind == Reply::Kind::stall) return hold(server, handle);
      if (reply.kind == Reply::Kind::silence) return;
      if (reply.kind == Reply::Kind::endless) return write_endless(server, stream, reply);
      http::response<http::string_body> response{static_cast<http::status>(reply.status), parser.get().version()};
      response.set(http::field::server, "CorvaneFakeCloud/1.0");
      response.set(http::field::content_type, reply.content_type);
      for (const auto& [name, value] : reply.headers) response.set(name, value);
      response.keep_alive(parser.get().keep_alive());
      response.body() = reply.body;
      response.prepare_payload();
      http::write(stream, response, error);
      if (error || !response.keep_alive()) return;
    }
  }

  // A plain HTTP client of a filtered primary: its request is read, then the connection is
  // reset instead of answered.
  void reset_after_request(tcp::socket& socket, int handle, const std::string& role, const std::string& peer) {
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    beast::error_code error;
    http::read(socket, buffer, parser, error);
    reset_on_close(handle);
    if (!error) cloud.note_request_reset(to_request(parser.get(), role, peer));
  }

  void serve(peers::ConnectionThreads& server, const std::string& role, tcp::socket socket) {
    const int handle = socket.native_handle();
    beast::error_code error;
    const auto remote = socket.remote_endpoint(error);
    const std::string peer = error ? std::string() : remote.address().to_string() + ":" + std::to_string(remote.port());
    peers::bound_socket_waits(handle, std::chrono::seconds(30));
    const auto tracked = server.track(socket);
    if (!tracked) return;
    if (role == "control") return serve_requests(server, socket, handle, role, peer);
    // A page of the web view that does not trust this cloud's authority talks plain HTTP to
    // the same port: anything that does not open with a TLS handshake record.
    unsigned char first = 0;
    const bool is_plain = ::recv(handle, &first, 1, MSG_PEEK) == 1 && first != 0x16;
    if (role == "api" && cloud.resets_primary_handshakes()) {
      if (is_plain) return reset_after_request(socket, handle, role, peer);
      reset_after_client_hello(handle);
      cloud.note_handshake_reset(role, peer);
      return;
    }
    if (is_plain) return serve_requests(server, socket, handle, role, peer);
    ssl::stream<tcp::socket> stream(std::move(socket), tls);
    stream.handshake(ssl::stream_base::server, error);
    if (!error) serve_requests(server, stream, handle, role, peer);
  }
};

Listeners::Listeners(Cloud& cloud, const std::string& certificate_chain_pem, const std::string& private_key_pem)
    : impl_(std::make_unique<Impl>(cloud)) {
  impl_->tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
  impl_->tls.use_certificate_chain(asio::buffer(certificate_chain_pem));
  impl_->tls.use_private_key(asio::buffer(private_key_pem), ssl::context::pem);
}

Listeners::~Listeners() { stop(); }

std::uint16_t Listeners::add(const std::string& role, const std::string& address, std::uint16_t port,
                             std::string& error) {
  auto& server = impl_->servers.emplace_back();
  const auto bound = server.listen(address, port, error);
  if (bound == 0) {
    impl_->servers.pop_back();
    return 0;
  }
  server.start([this, &server, role](tcp::socket socket) { impl_->serve(server, role, std::move(socket)); });
  return bound;
}

void Listeners::stop() {
  for (auto& server : impl_->servers) server.stop();
}

}  // namespace corvane::fake_cloud
