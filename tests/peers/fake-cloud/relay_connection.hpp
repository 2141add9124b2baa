#pragma once
// One bridge connection to the relay (relay.hpp), served on its connection's thread with
// blocking calls: the upgrade, the init frame and its acknowledgement as the connection's mode
// says, then queued commands out and frames in until either side ends it.

#include <poll.h>
#include <sys/socket.h>

#include <openssl/ssl.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "cloud.hpp"
#include "relay.hpp"
#include "shared/connection_threads.hpp"

namespace corvane::fake_cloud {

namespace relay_detail {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

// Whether a frame can be read without blocking: bytes on the socket or already inside TLS.
template <class TlsStream>
bool frame_waiting(TlsStream& tls, int handle, int wait_ms) {
  SSL* ssl = tls.native_handle();
  if (SSL_pending(ssl) > 0 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0) return true;
  pollfd wait{handle, POLLIN, 0};
  return ::poll(&wait, 1, wait_ms) > 0;
}

inline nlohmann::ordered_json parsed_or_text(const std::string& text) {
  auto parsed = nlohmann::ordered_json::parse(text, nullptr, false);
  return parsed.is_discarded() ? nlohmann::ordered_json{{"text", text}} : parsed;
}

}  // namespace relay_detail

template <class TlsStream>
void serve_relay(const peers::ConnectionThreads& server, TlsStream& tls, int handle, Cloud& cloud,
                 boost::beast::http::request<boost::beast::http::string_body> upgrade, const Request& request) {
  using namespace relay_detail;
  const std::string mode = relay().take_mode();
  const bool authorised = cloud.is_live_access_token(request.query("token"));
  relay().note_connection(mode, authorised);
  const auto refuse = [&](http::status status, const std::string& body) {
    http::response<http::string_body> response{status, upgrade.version()};
    response.set(http::field::content_type, "text/plain");
    response.body() = body;
    response.prepare_payload();
    beast::error_code ignored;
    http::write(tls, response, ignored);
  };
  if (mode == "stall") {
    while (!server.stopping()) {
      pollfd wait{handle, POLLRDHUP, 0};
      if (::poll(&wait, 1, 100) > 0 && (wait.revents & (POLLRDHUP | POLLHUP | POLLERR))) return;
    }
    return;
  }
  if (mode == "500") return refuse(http::status::internal_server_error, "relay unavailable");
  if (!authorised) return refuse(http::status::unauthorized, "unauthorized");

  // The relay accepts no per-message compression: a stream without its support compiles lighter.
  websocket::stream<TlsStream&, false> ws(tls);
  ws.control_callback([](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) relay().note_frame({{"pong", std::string(payload)}});
  });
  beast::error_code error;
  ws.accept(upgrade, error);
  if (error) return;
  beast::flat_buffer buffer;
  ws.read(buffer, error);
  if (error) return;
  const auto init = parsed_or_text(beast::buffers_to_string(buffer.data()));
  relay().note_frame(init);
  const std::string init_id = init.is_object() ? init.value("id", "") : "";
  const auto send = [&](const nlohmann::ordered_json& document) {
    ws.text(true);
    ws.write(boost::asio::buffer(document.dump()), error);
  };
  const nlohmann::ordered_json ack{{"type", "response"}, {"id", init_id}, {"payload", {{"success", true}}}};
  if (mode == "wrong_ack") {
    send({{"type", "response"}, {"id", init_id}, {"payload", {{"success", false}}}});
    send({{"type", "response"}, {"id", init_id + "-other"}, {"payload", {{"success", true}}}});
  } else if (mode != "no_ack") {
    send(ack);
  }
  if (mode == "ping") ws.ping("relay-ping", error);
  if (mode == "close_4410" || mode == "close_no_frame") {
    const auto reason = mode == "close_4410" ? websocket::close_reason(static_cast<websocket::close_code>(4410), "bridge superseded")
                                             : websocket::close_reason();
    ws.close(reason, error);
    relay().note_frame({{"close", static_cast<int>(ws.reason().code)},
                        {"reason", std::string(ws.reason().reason.data(), ws.reason().reason.size())}});
    return;
  }
  if (mode == "stream_end") {
    ::shutdown(handle, SHUT_RDWR);
    return;
  }
  const std::string machine = request.query("deviceId");
  while (!server.stopping() && !error) {
    while (auto text = relay().take_command(machine)) {
      relay().note_sent(*text);
      ws.text(true);
      ws.write(boost::asio::buffer(*text), error);
    }
    if (!frame_waiting(tls, handle, 50)) continue;
    buffer.clear();
    ws.read(buffer, error);
    if (error == websocket::error::closed) {
      relay().note_frame({{"close", static_cast<int>(ws.reason().code)},
                          {"reason", std::string(ws.reason().reason.data(), ws.reason().reason.size())}});
    } else if (!error) {
      relay().note_frame(parsed_or_text(beast::buffers_to_string(buffer.data())));
    }
  }
}

}  // namespace corvane::fake_cloud
