#include "remote/relay_session.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <deque>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/random.hpp"
#include "common/time.hpp"
#include "ipc/relay_evidence.hpp"
#include "logging/logging.hpp"
#include "remote/relay_protocol.hpp"

namespace corvane::zelto_bridge {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
// Per-message compression is never offered (no permessage_deflate option is set), so the stream
// is built without it: its reads and writes then carry no inflate and deflate paths to compile.
using WsStream = websocket::stream<ssl::stream<beast::tcp_stream>, false>;

constexpr std::string_view kSessionTarget = "corvane_connector_core::zelto_bridge";
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

struct SessionEvent {
  enum class Kind { text, closed, ended, read_error, wake, deadline, tick };
  Kind kind;
  std::string text;
};
using EventChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, SessionEvent)>;

struct HostPort {
  std::string host;
  std::string port;
};

HostPort split_authority(const std::string& authority) {
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    const std::string host = authority.substr(1, close - 1);
    const bool has_port = close + 1 < authority.size() && authority[close + 1] == ':';
    return {host, has_port ? authority.substr(close + 2) : "443"};
  }
  const auto colon = authority.rfind(':');
  if (colon == std::string::npos) return {authority, "443"};
  return {authority.substr(0, colon), authority.substr(colon + 1)};
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code error;
  asio::ip::make_address(host, error);
  return !error;
}

// Peer and host verification stay on; SSL_CERT_FILE / SSL_CERT_DIR replace the built-in trust
// as they do for every OpenSSL client.
void verify_server_as(ssl::stream<beast::tcp_stream>& stream, const std::string& host) {
  SSL* handle = stream.native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(handle);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (is_ip_literal(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    SSL_set_tlsext_host_name(handle, host.c_str());
  }
  stream.set_verify_mode(ssl::verify_peer);
}

class RelaySession {
 public:
  RelaySession(asio::io_context& io, watch::Receiver<std::uint64_t>& wake, const RelaySessionNeeds& needs)
      : io_(io), wake_(wake), needs_(needs), tls_(ssl::context::tls_client), ws_(io, tls_),
        events_(std::make_shared<EventChannel>(io, 256)), init_timer_(io), keepalive_timer_(io), drain_timer_(io) {
    tls_.set_default_verify_paths();
  }

  asio::awaitable<std::string> run() {
    wake_.mark_seen();
    auto token = needs_.obtain_access_token();
    if (!token) co_return token.error().message;
    const HostPort target = split_authority(needs_.api_host);
    const std::string url =
        build_ws_url({needs_.api_host, *token, needs_.user_id(), needs_.machine_id()});
    const std::string path = url.substr(std::string("wss://").size() + needs_.api_host.size());
    if (auto failure = co_await upgrade(target, path)) co_return *failure;
    co_return co_await run_connected();
  }

  void shut_down() {
    if (wake_notification_) wake_.cancel_notification(*wake_notification_);
    init_timer_.cancel();
    keepalive_timer_.cancel();
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
    events_->close();
  }

 private:
  asio::awaitable<std::optional<std::string>> upgrade(const HostPort& target, const std::string& path) {
    asio::steady_timer limit(io_);
    limit.expires_after(needs_.timings.upgrade_limit);
    auto outcome = co_await (handshake(target, path) || limit.async_wait(kAsTuple));
    if (outcome.index() == 1) {
      co_return fmt::format("websocket connect timed out after {}s",
                            std::chrono::duration_cast<std::chrono::seconds>(needs_.timings.upgrade_limit).count());
    }
    co_return std::get<0>(std::move(outcome));
  }

  asio::awaitable<std::optional<std::string>> handshake(const HostPort& target, const std::string& path) {
    const auto failed = [](const boost::system::error_code& error) {
      return std::optional<std::string>("websocket connect failed: " + error.message());
    };
    tcp::resolver resolver(io_);
    auto [resolve_error, endpoints] = co_await resolver.async_resolve(target.host, target.port, kAsTuple);
    if (resolve_error) co_return failed(resolve_error);
    auto [connect_error, endpoint] = co_await beast::get_lowest_layer(ws_).async_connect(endpoints, kAsTuple);
    if (connect_error) co_return failed(connect_error);
    verify_server_as(ws_.next_layer(), target.host);
    auto [tls_error] = co_await ws_.next_layer().async_handshake(ssl::stream_base::client, kAsTuple);
    if (tls_error) co_return failed(tls_error);
    websocket::response_type response;
    const std::string host_field = target.port == "443" ? target.host : needs_.api_host;
    auto [ws_error] = co_await ws_.async_handshake(response, host_field, path, kAsTuple);
    if (ws_error == websocket::error::upgrade_declined && response.result_int() != 101) {
      std::optional<std::string> body;
      if (!response.body().empty()) body = response.body();
      co_return upgrade_refusal_text(response.result_int(), std::string(response.reason()), body);
    }
    if (ws_error) co_return failed(ws_error);
    co_return std::nullopt;
  }

  void watch_wake() {
    wake_notification_ = wake_.notify_on_change([events = events_] {
      events->try_send(boost::system::error_code{}, SessionEvent{SessionEvent::Kind::wake, {}});
    });
  }

  asio::awaitable<void> read_frames() {
    beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      auto [error, size] = co_await ws_.async_read(buffer, kAsTuple);
      if (error == asio::error::operation_aborted || error == asio::experimental::error::channel_closed) co_return;
      SessionEvent event{SessionEvent::Kind::text, {}};
      if (error == websocket::error::closed) event.kind = SessionEvent::Kind::closed;
      else if (error == asio::error::eof || error == ssl::error::stream_truncated) event.kind = SessionEvent::Kind::ended;
      else if (error) event = {SessionEvent::Kind::read_error, error.message()};
      else if (!ws_.got_text()) continue;
      else event.text = beast::buffers_to_string(buffer.data());
      auto [send_error] = co_await events_->async_send(boost::system::error_code{}, std::move(event), kAsTuple);
      if (error || send_error) co_return;
    }
  }

  asio::awaitable<void> signal_at(asio::steady_timer& timer, std::chrono::milliseconds after, SessionEvent::Kind kind,
                                  bool repeat) {
    do {
      timer.expires_after(after);
      auto [error] = co_await timer.async_wait(kAsTuple);
      if (error) co_return;
      // A missed tick is skipped: try_send drops it while the last one waits unread.
      events_->try_send(boost::system::error_code{}, SessionEvent{kind, {}});
    } while (repeat);
  }

  void enqueue(const nlohmann::json& document) { outbound_.push_back(document.dump()); }

  asio::awaitable<bool> flush_outbound() {
    while (!outbound_.empty()) {
      ws_.text(true);
      auto [error, written] = co_await ws_.async_write(asio::buffer(outbound_.front()), kAsTuple);
      if (error) co_return false;
      outbound_.pop_front();
    }
    co_return true;
  }

  void send_relay_register(const std::string& reason) {
    enqueue({{"machine_id", machine_id_}, {"relay_token", relay_token_}, {"type", "relay_token_register"}});
    const std::string line =
        fmt::format("[ZELTO] relay_token registered ({}) machine_id={} token_len={}", reason, machine_id_, relay_token_.size());
    CORVANE_LOG_INFO(kSessionTarget, "{}", line);
    relay_evidence::write_line(line);
  }

  asio::awaitable<void> send_close_and_drain(std::uint16_t code, const std::string& reason) {
    CORVANE_LOG_INFO(kSessionTarget, "[ZELTO] bridge teardown code={} reason={}", code, reason);
    beast::get_lowest_layer(ws_).expires_after(needs_.timings.close_drain);
    (void)co_await (ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), kAsTuple) ||
                    drain_wait());
    drain_timer_.expires_after(needs_.timings.close_drain);
    (void)co_await drain_timer_.async_wait(kAsTuple);
  }

  asio::awaitable<void> drain_wait() {
    asio::steady_timer timer(io_);
    timer.expires_after(needs_.timings.close_drain);
    (void)co_await timer.async_wait(kAsTuple);
  }

  // The relay's close, echoed with its own code and reason.
  asio::awaitable<std::string> answer_relay_close(const char* prefix) {
    const auto& received = ws_.reason();
    const auto summary = close_frame_summary(
        received.code == websocket::close_code::none ? std::nullopt : std::optional<std::uint16_t>(received.code),
        std::string(received.reason.data(), received.reason.size()));
    co_await send_close_and_drain(summary.code, summary.reason);
    if (summary.code == 4410) co_return "bridge superseded";
    co_return fmt::format("{}code={} reason={}", prefix, summary.code, summary.reason);
  }

  asio::awaitable<std::optional<std::string>> answer_text(const std::string& text) {
    if (auto reply = needs_.handle_transport_command(text)) enqueue(*reply);
    co_return std::nullopt;
  }

  asio::awaitable<std::string> run_connected() {
    machine_id_ = needs_.machine_id();
    const std::string open_line = fmt::format("[ZELTO] connect attempt outcome=ws_open machine_id={}", machine_id_);
    CORVANE_LOG_INFO(kSessionTarget, "{}", open_line);
    relay_evidence::write_line(open_line);
    const auto token = needs_.relay_token();
    if (!token) co_return "relay_token missing at ZELTO connect — init_relay_token_at_process_start not called";
    relay_token_ = *token;

    const std::string init_id = "zelto_" + random::uuid_v4_text();
    enqueue(build_init_frame(init_id, machine_id_, time::unix_millis(time::system_clock().now_system())));
    const auto init_deadline = std::chrono::steady_clock::now() + needs_.timings.init_ack_limit;
    watch_wake();
    asio::co_spawn(io_, read_frames(), asio::detached);
    asio::co_spawn(io_, signal_at(init_timer_, needs_.timings.init_ack_limit, SessionEvent::Kind::deadline, false),
                   asio::detached);

    for (std::uint64_t poll = 1;; ++poll) {
      if (wake_.has_changed()) co_return co_await end_on_wake();
      if (std::chrono::steady_clock::now() >= init_deadline) {
        co_await send_close_and_drain(1000, "init_ack_timeout");
        co_return "ZELTO init ack timeout";
      }
      if (!co_await flush_outbound()) co_return "websocket write failed during init";
      CORVANE_LOG_INFO(kSessionTarget, "[ZELTO] session read poll phase=init n={} machine_id={}", poll, machine_id_);
      auto [error, event] = co_await events_->async_receive(kAsTuple);
      if (error) co_return "outbound channel closed during init";
      if (event.kind == SessionEvent::Kind::wake) {
        watch_wake();
        continue;
      }
      if (event.kind == SessionEvent::Kind::deadline) co_return "ZELTO init ack timeout";
      if (event.kind == SessionEvent::Kind::ended) co_return "websocket closed during init handshake";
      if (event.kind == SessionEvent::Kind::read_error) co_return "websocket read during init: " + event.text;
      if (event.kind == SessionEvent::Kind::closed) co_return co_await answer_relay_close("websocket closed during init: ");
      if (event.kind != SessionEvent::Kind::text) continue;
      if (is_init_ack(event.text, init_id)) break;
      co_await answer_text(event.text);
    }
    init_timer_.cancel();
    CORVANE_LOG_INFO(kSessionTarget, "[ZELTO] init ack received machine_id={}", machine_id_);
    co_return co_await run_persistent();
  }

  asio::awaitable<std::string> end_on_wake() {
    wake_.mark_seen();
    co_await send_close_and_drain(1000, "auth_lifecycle_reconnect");
    co_return "auth lifecycle reconnect requested";
  }

  asio::awaitable<std::string> run_persistent() {
    send_relay_register("connect");
    asio::co_spawn(io_, signal_at(keepalive_timer_, needs_.timings.keepalive_period, SessionEvent::Kind::tick, true),
                   asio::detached);
    CORVANE_LOG_INFO(kSessionTarget, "[ZELTO] session persistent loop entered machine_id={} keepalive_s={}", machine_id_,
                     std::chrono::duration_cast<std::chrono::seconds>(needs_.timings.keepalive_period).count());
    for (std::uint64_t poll = 1;;) {
      if (wake_.has_changed()) co_return co_await end_on_wake();
      if (!co_await flush_outbound()) {
        CORVANE_LOG_WARN(kSessionTarget, "[ZELTO] bridge write failed — outbound half closed");
        co_return "websocket write failed";
      }
      auto [error, event] = co_await events_->async_receive(kAsTuple);
      if (error) co_return "outbound channel closed";
      switch (event.kind) {
        case SessionEvent::Kind::wake:
          watch_wake();
          continue;
        case SessionEvent::Kind::tick: {
          const std::string line = fmt::format("[ZELTO] relay keepalive tick machine_id={}", machine_id_);
          CORVANE_LOG_INFO(kSessionTarget, "{}", line);
          relay_evidence::write_line(line);
          send_relay_register("keepalive");
          continue;
        }
        case SessionEvent::Kind::deadline:
          continue;
        default:
          break;
      }
      CORVANE_LOG_INFO(kSessionTarget, "[ZELTO] session read poll phase=persistent n={} machine_id={}", poll++,
                       machine_id_);
      if (event.kind == SessionEvent::Kind::ended) {
        co_await send_close_and_drain(1000, "stream_ended");
        co_return "websocket stream ended";
      }
      if (event.kind == SessionEvent::Kind::read_error) co_return "websocket read: " + event.text;
      if (event.kind == SessionEvent::Kind::closed) co_return co_await answer_relay_close("websocket closed: ");
      co_await answer_text(event.text);
    }
  }

  asio::io_context& io_;
  watch::Receiver<std::uint64_t>& wake_;
  const RelaySessionNeeds& needs_;
  ssl::context tls_;
  WsStream ws_;
  std::shared_ptr<EventChannel> events_;
  asio::steady_timer init_timer_;
  asio::steady_timer keepalive_timer_;
  asio::steady_timer drain_timer_;
  std::deque<std::string> outbound_;
  std::optional<std::uint64_t> wake_notification_;
  std::string machine_id_;
  std::string relay_token_;
};

}  // namespace

std::string run_zelto_session(watch::Receiver<std::uint64_t>& wake, const RelaySessionNeeds& needs) {
  asio::io_context io;
  std::string end_text = "relay session ended without a reason";
  RelaySession session(io, wake, needs);
  asio::co_spawn(io, session.run(), [&](std::exception_ptr failure, std::string text) {
    end_text = failure ? std::string("relay session failed") : std::move(text);
    session.shut_down();
  });
  io.run();
  return end_text;
}

}  // namespace corvane::zelto_bridge
