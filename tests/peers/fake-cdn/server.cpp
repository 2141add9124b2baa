#include "server.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <thread>

#include "content.hpp"
#include "shared/connection_threads.hpp"

namespace corvane::fake_cdn {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using TlsStream = ssl::stream<tcp::socket>;

constexpr std::uint64_t kChunk = 64 * 1024;

}  // namespace

struct Server::Impl {
  Impl(ServerConfig config, peers::EventLog& log)
      : config(std::move(config)), log(log), tls(ssl::context::tls_server) {}

  ServerConfig config;
  peers::EventLog& log;
  ssl::context tls;
  peers::ConnectionThreads threads;
  std::string base;

  // Holds a stalled answer until the client goes away or the server stops.
  void hold(int handle) {
    while (!threads.stopping()) {
      pollfd wait{handle, POLLRDHUP, 0};
      if (::poll(&wait, 1, 100) > 0 && (wait.revents & (POLLRDHUP | POLLHUP | POLLERR))) return;
    }
  }

  // Answers one request; false when the connection must close.
  bool answer(TlsStream& stream, const http::request<http::empty_body>& request, const std::string& peer) {
    const std::string target(request.target());
    const std::string range_header(request[http::field::range]);
    const bool head_only = request.method() == http::verb::head;
    http::response<http::empty_body> response{http::status::ok, request.version()};
    response.set(http::field::server, "CorvaneFakeCdn/1.0");
    response.keep_alive(request.keep_alive());
    std::uint64_t bytes_sent = 0;
    std::string body;
    std::optional<Body> content;
    std::uint64_t first = 0;
    std::uint64_t length = 0;
    bool stalled = false;

    const auto plan = plan_for(target);
    if (plan && plan->delay.count() > 0) std::this_thread::sleep_for(plan->delay);
    if (!plan) {
      response.result(http::status::bad_request);
      body = "bad modifier";
    } else if (plan->redirects_left) {
      response.result(http::status::found);
      const auto next = *plan->redirects_left > 1
                            ? "/redirect/" + std::to_string(*plan->redirects_left - 1) + plan->redirect_rest
                            : plan->redirect_rest;
      // Back to the name the client used, so the certificate check holds for it.
      const std::string host(request[http::field::host]);
      response.set(http::field::location, (host.empty() ? base : "https://" + host) + (next.empty() ? "/" : next));
    } else if (plan->forced_status) {
      response.result(static_cast<unsigned>(*plan->forced_status));
      body = "status " + std::to_string(*plan->forced_status);
    } else if (content = find_body(config.root, plan->resource); !content) {
      response.result(http::status::not_found);
      body = "not found";
    } else {
      response.set(http::field::content_type, content->content_type);
      response.set(http::field::accept_ranges, "bytes");
      length = content->size;
      bool unsatisfiable = false;
      const auto range = plan->ignore_range ? std::nullopt : parse_range(range_header, content->size, unsatisfiable);
      if (unsatisfiable) {
        response.result(http::status::range_not_satisfiable);
        response.set(http::field::content_range, "bytes */" + std::to_string(content->size));
        content.reset();
        length = 0;
      } else if (range) {
        response.result(http::status::partial_content);
        first = range->first;
        length = range->length;
        response.set(http::field::content_range, "bytes " + std::to_string(first) + "-" +
                                                     std::to_string(first + length - 1) + "/" +
                                                     std::to_string(content->size));
      }
    }
    if (!content) {
      if (response.find(http::field::content_type) == response.end()) response.set(http::field::content_type, "text/plain");
      length = body.size();
    }
    response.set(http::field::content_length, std::to_string(length));

    beast::error_code error;
    http::response_serializer<http::empty_body> serializer{response};
    http::write_header(stream, serializer, error);
    if (!error && !head_only) {
      if (!content) {
        bytes_sent = asio::write(stream, asio::buffer(body), error);
      } else {
        std::uint64_t limit = length;
        if (plan->stall_after && *plan->stall_after < length) {
          limit = *plan->stall_after;
          stalled = true;
        }
        while (!error && bytes_sent < limit && !threads.stopping()) {
          const auto piece = content->read(first + bytes_sent, std::min(kChunk, limit - bytes_sent));
          bytes_sent += asio::write(stream, asio::buffer(piece), error);
        }
      }
    }
    nlohmann::ordered_json fields;
    fields["method"] = std::string(request.method_string());
    fields["target"] = target;
    fields["range"] = range_header.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(range_header);
    fields["status"] = response.result_int();
    fields["bytes"] = bytes_sent;
    fields["stalled"] = stalled;
    fields["error"] = error ? error.message() : "";
    fields["peer"] = peer;
    log.write("request", std::move(fields));
    if (stalled && !error) hold(stream.next_layer().native_handle());
    return !error && !stalled && request.keep_alive();
  }

  void serve(tcp::socket socket) {
    const int handle = socket.native_handle();
    beast::error_code error;
    const auto remote = socket.remote_endpoint(error);
    const std::string peer = error ? std::string() : remote.address().to_string();
    // Bounded reads and writes: a client that goes silent frees its thread.
    peers::bound_socket_waits(handle, std::chrono::seconds(30));
    TlsStream stream(std::move(socket), tls);
    const auto tracked = threads.track(stream.next_layer());
    if (!tracked) return;
    stream.handshake(ssl::stream_base::server, error);
    if (error) {
      nlohmann::ordered_json fields;
      fields["error"] = error.message();
      fields["peer"] = peer;
      log.write("tls_error", std::move(fields));
      return;
    }
    beast::flat_buffer buffer;
    while (!threads.stopping()) {
      http::request_parser<http::empty_body> parser;
      http::read(stream, buffer, parser, error);
      if (error) break;
      if (!answer(stream, parser.get(), peer)) break;
    }
    stream.shutdown(error);
  }

};

Server::Server(ServerConfig config, peers::EventLog& log) : impl_(std::make_unique<Impl>(std::move(config), log)) {}

Server::~Server() { stop(); }

std::uint16_t Server::start(std::string& error_text) {
  auto& impl = *impl_;
  beast::error_code error;
  impl.tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
  impl.tls.use_certificate_chain(asio::buffer(impl.config.certificate_pem), error);
  if (!error) impl.tls.use_private_key(asio::buffer(impl.config.private_key_pem), ssl::context::pem, error);
  if (error) {
    error_text = "TLS setup: " + error.message();
    return 0;
  }
  const auto port = impl.threads.listen(impl.config.bind_address, impl.config.port, error_text);
  if (port == 0) return 0;
  const auto host = impl.config.bind_address == "0.0.0.0" ? std::string("127.0.0.1") : impl.config.bind_address;
  impl.base = "https://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  impl.threads.start([&impl](tcp::socket socket) { impl.serve(std::move(socket)); });
  return port;
}

void Server::stop() { impl_->threads.stop(); }

}  // namespace corvane::fake_cdn
