#include "renderers/raat/raat_volume.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <future>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/asio_runtime.hpp"
#include "common/hash.hpp"
#include "common/utf8.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/log_sanitizer.hpp"
#include "logging/logging.hpp"
#include "renderers/raat/raat_client_asio.hpp"
#include "registry/raat_code_signing.hpp"
#include "renderers/raat/raat_frame.hpp"
#include "renderers/raat/raat_volume_asio.hpp"
#include "renderers/raat/sood_datagram.hpp"
#include "discovery/sood_query.hpp"
#include "state/timing_overrides.hpp"

// GCC 12 pairs Asio's aligned coroutine-frame allocation with the wrong delete once one
// coroutine is inlined into another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::raat {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kRaatVolumeTarget = "corvane_connector_core::raat";
constexpr auto kConnectLimit = std::chrono::milliseconds(800);
constexpr auto kReplyLimit = std::chrono::seconds(2);
// A port probe sends two queries at once and waits this long for the first one's answer and
// longer for the second one's.
constexpr auto kSoodFirstWait = std::chrono::seconds(3);
constexpr auto kSoodSecondWait = std::chrono::seconds(5);
constexpr std::array<std::string_view, 4> kVolumeScripts = {
    "return raat.volume.state.value", "return raat.volume.get_volume()", "return raat.get_volume()",
    "return raat.volume.state"};

bool contains_any(std::string_view error, std::initializer_list<std::string_view> words) {
  const auto lowered = ascii::lower(error);
  for (const auto word : words) {
    if (lowered.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string script_request(std::string_view script) {
  const std::string text(script);
  return fmt::format(R"({{"request":"load_script","script":"{}","sha256":"{}"}})", text,
                     hash::to_hex(hash::sha256(text)));
}

// Connects, sends the keep-alive and `request`; the open socket or the error text.
asio::awaitable<Result<tcp::socket>> open_and_send(raat_code_signing::SharedCodeSigningRecords signing,
                                                   const std::string& host, std::uint16_t port,
                                                   const std::string& request, std::string_view stage) {
  const auto address = fmt::format("{}:{}", host, port);
  auto connected = co_await connect_raat(host, port, kConnectLimit);
  if (!connected) {
    if (connected.error().message == "timed out") co_return fail(fmt::format("RAAT {}connect timeout: {}", stage, address));
    co_return fail(fmt::format("RAAT {}connect failed ({}): {}", stage, address, connected.error().message));
  }
  tcp::socket socket = std::move(*connected);
  boost::system::error_code error;
  const auto keepalive = build_begin_keepalive();
  co_await asio::async_write(socket, asio::buffer(keepalive), asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return fail(fmt::format("RAAT write keepalive{}: {}", stage.empty() ? "" : " (fallback)", error.message()));
  const auto frame = build_request(signing->request_ids, request);
  co_await asio::async_write(socket, asio::buffer(frame), asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return fail(fmt::format("RAAT write {}: {}", stage.empty() ? "load_script" : "update_volume", error.message()));
  co_return std::move(socket);
}

template <typename T>
T run_blocking(asio::awaitable<T> task) {
  asio::io_context context;
  std::optional<T> result;
  asio::co_spawn(
      context,
      [&result, task = std::move(task)]() mutable -> asio::awaitable<void> { result.emplace(co_await std::move(task)); },
      asio::detached);
  context.run();
  return std::move(*result);
}

asio::awaitable<std::optional<std::uint16_t>> validate_raat_port(raat_code_signing::SharedCodeSigningRecords signing,
                                                                 std::string host, std::uint16_t port) {
  auto connected = co_await connect_raat(host, port, std::chrono::seconds(1));
  if (!connected) co_return std::nullopt;
  tcp::socket socket = std::move(*connected);
  const auto address = fmt::format("{}:{}", host, port);
  boost::system::error_code error;
  const auto keepalive = build_begin_keepalive();
  CORVANE_LOG_DEBUG(kRaatVolumeTarget, "[RAAT] validate: sending BEGIN_KEEPALIVE {} bytes to {}", keepalive.size(), address);
  co_await asio::async_write(socket, asio::buffer(keepalive), asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return std::nullopt;
  const auto frame = build_request(signing->request_ids, R"({"request":"get_info"})");
  CORVANE_LOG_DEBUG(kRaatVolumeTarget, "[RAAT] validate: sending get_info {} bytes to {}", frame.size(), address);
  co_await asio::async_write(socket, asio::buffer(frame), asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return std::nullopt;
  auto reply = co_await read_response_frame(socket, kReplyLimit);
  if (!reply) {
    CORVANE_LOG_DEBUG(kRaatVolumeTarget, "RAAT validate: port {} \u2014 {}", port, reply.error().message);
    co_return std::nullopt;
  }
  const auto body = utf8::to_valid_utf8(reply->body);
  if (reply->kind == kFrameReply && body.find("\"Success\"") != std::string::npos) {
    CORVANE_LOG_DEBUG(kRaatVolumeTarget, "RAAT validate: port {} confirmed (get_info \u2192 Success)", port);
    co_return port;
  }
  CORVANE_LOG_DEBUG(kRaatVolumeTarget, "RAAT validate: port {} \u2014 msg_type=0x{:08X} body={}", port, reply->kind, log_sanitizer::escape_control_bytes(body));
  co_return std::nullopt;
}

}  // namespace

std::optional<std::uint8_t> parse_volume_from_response(std::string_view body) {
  const auto reply = nlohmann::json::parse(body, nullptr, false);
  if (reply.is_discarded()) return std::nullopt;
  std::optional<double> number;
  if (reply.is_object() && reply.contains("value") && reply["value"].is_number()) {
    number = reply["value"].get<double>();
  } else if (reply.is_object() && reply.contains("result") && reply["result"].is_number()) {
    number = reply["result"].get<double>();
  } else if (reply.is_object() && reply.contains("result")) {
    number = find_value_field(reply["result"]);
  }
  if (!number) number = find_value_field(reply);
  if (!number || std::isnan(*number)) return std::nullopt;
  const double rounded = std::round(*number);
  return static_cast<std::uint8_t>(std::clamp(rounded, 0.0, 100.0));
}

asio::awaitable<Status> set_volume(raat_code_signing::SharedCodeSigningRecords signing, std::string host,
                                   std::uint16_t port, std::uint8_t volume) {
  volume = std::min<std::uint8_t>(volume, 100);
  const auto address = fmt::format("{}:{}", host, port);
  diagnostic_log::log("info", "volume", fmt::format("RAAT set_volume({}) \u2192 {}", volume, address),
                      nlohmann::json{{"host", host}, {"port", port}, {"volume", volume}});
  CORVANE_LOG_INFO(kRaatVolumeTarget, "RAAT: set_volume({}) \u2192 {} via load_script", volume, address);
  auto sent = co_await open_and_send(signing, host, port, load_script_request(volume), "");
  if (!sent) co_return fail(sent.error().message);
  auto reply = co_await read_response_frame(*sent, kReplyLimit);
  bool fallback = false;
  if (!reply) {
    if (contains_any(reply.error().message, {"eof", "reset", "pipe", "closed", "timeout"})) {
      CORVANE_LOG_DEBUG(kRaatVolumeTarget, "RAAT: post-send disconnect (expected \u2014 command accepted): {}", reply.error().message);
      // Endpoints close or fall silent once they took the script; nothing confirmed it yet.
      sent->close();
      auto read_back = co_await get_volume(signing, host, port);
      if (read_back && *read_back == volume) co_return Status{};
      CORVANE_LOG_INFO(kRaatVolumeTarget, "RAAT: set_volume({}) \u2192 {} unconfirmed (read-back: {})", volume, address,
                       read_back ? std::to_string(*read_back) : read_back.error().message);
      co_return Status{};
    }
    CORVANE_LOG_INFO(kRaatVolumeTarget, "RAAT: load_script response error: {} \u2014 trying update_volume fallback",
                     reply.error().message);
    fallback = true;
  } else {
    const auto body = utf8::to_valid_utf8(reply->body);
    CORVANE_LOG_INFO(kRaatVolumeTarget, "RAAT: load_script {} \u2192 {} msg_type=0x{:08X} body={}", volume, address, reply->kind,
                     log_sanitizer::escape_control_bytes(body));
    if (raat_code_signing::load_script_rejected_invalid_code_signature(body)) {
      raat_code_signing::note_invalid_code_signature_host(*signing, host);
      co_return fail("InvalidCodeSignature");
    }
    if (body.find("ScriptError") != std::string::npos) {
      CORVANE_LOG_INFO(kRaatVolumeTarget, "RAAT: load_script returned ScriptError \u2014 trying update_volume fallback");
      fallback = true;
    }
  }
  if (!fallback) co_return Status{};
  sent->close();
  CORVANE_LOG_INFO(kRaatVolumeTarget, "RAAT: set_volume({}) \u2192 {} via update_volume fallback", volume, address);
  auto second = co_await open_and_send(signing, host, port, update_volume_request(volume), "re");
  if (!second) co_return fail(second.error().message);
  auto answer = co_await read_response_frame(*second, kReplyLimit);
  if (!answer) {
    if (contains_any(answer.error().message, {"eof", "reset", "pipe", "closed", "timeout"})) {
      CORVANE_LOG_DEBUG(kRaatVolumeTarget, "RAAT: post-send disconnect (expected): {}", answer.error().message);
    } else {
      CORVANE_LOG_WARN(kRaatVolumeTarget, "RAAT: read response failed: {}", answer.error().message);
    }
    CORVANE_LOG_INFO(kRaatVolumeTarget, "RAAT: set_volume({}) \u2192 {} unconfirmed after update_volume", volume, address);
  } else {
    CORVANE_LOG_INFO(kRaatVolumeTarget, "RAAT: update_volume {} \u2192 {} msg_type=0x{:08X} body={}", volume, address,
                     answer->kind, log_sanitizer::escape_control_bytes(utf8::to_valid_utf8(answer->body)));
  }
  co_return Status{};
}

asio::awaitable<Result<std::uint8_t>> get_volume(raat_code_signing::SharedCodeSigningRecords signing, std::string host,
                                                 std::uint16_t port) {
  const auto address = fmt::format("{}:{}", host, port);
  for (std::size_t i = 0; i < kVolumeScripts.size(); ++i) {
    const auto script = kVolumeScripts[i];
    auto connected = co_await connect_raat(host, port, kConnectLimit);
    if (!connected) {
      if (connected.error().message == "timed out") co_return fail(fmt::format("RAAT connect timeout: {}", address));
      const auto text = fmt::format("RAAT connect failed ({}): {}", address, connected.error().message);
      if (contains_any(text, {"refused", "reset", "unreachable"})) co_return fail(text);
      CORVANE_LOG_DEBUG(kRaatVolumeTarget, "RAAT: get_volume[{}] connect error: {}", i, connected.error().message);
      continue;
    }
    tcp::socket socket = std::move(*connected);
    boost::system::error_code error;
    const auto keepalive = build_begin_keepalive();
    co_await asio::async_write(socket, asio::buffer(keepalive), asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      CORVANE_LOG_DEBUG(kRaatVolumeTarget, "RAAT: get_volume[{}] keepalive write failed: {}", i, error.message());
      continue;
    }
    const auto frame = build_request(signing->request_ids, script_request(script));
    co_await asio::async_write(socket, asio::buffer(frame), asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      CORVANE_LOG_DEBUG(kRaatVolumeTarget, "RAAT: get_volume[{}] write failed: {}", i, error.message());
      continue;
    }
    auto reply = co_await read_response_frame(socket, kReplyLimit);
    if (!reply) {
      if (contains_any(reply.error().message, {"eof", "reset", "pipe", "closed", "timeout"})) {
        CORVANE_LOG_DEBUG(kRaatVolumeTarget, "RAAT: get_volume[{}] post-send disconnect (normal): {}", i, reply.error().message);
      } else {
        CORVANE_LOG_DEBUG(kRaatVolumeTarget, "RAAT: get_volume[{}] read failed: {}", i, reply.error().message);
      }
      continue;
    }
    const auto body = utf8::to_valid_utf8(reply->body);
    CORVANE_LOG_DEBUG(kRaatVolumeTarget, "RAAT: get_volume[{}] '{}' \u2192 {} body={}", i, script, address, log_sanitizer::escape_control_bytes(body));
    if (raat_code_signing::load_script_rejected_invalid_code_signature(body)) {
      raat_code_signing::note_invalid_code_signature_host(*signing, host);
      co_return fail("InvalidCodeSignature");
    }
    if (body.find("ScriptError") != std::string::npos) {
      CORVANE_LOG_DEBUG(kRaatVolumeTarget, "RAAT: script '{}' returned ScriptError, trying next", script);
      continue;
    }
    if (auto volume = parse_volume_from_response(body)) co_return *volume;
  }
  co_return fail(fmt::format("RAAT: all get_volume scripts failed for {}", address));
}

asio::awaitable<Result<std::uint8_t>> probe_get_volume(raat_code_signing::SharedCodeSigningRecords signing,
                                                       std::string host, std::uint16_t port) {
  const auto key = fmt::format("{}:{}", host, port);
  {
    auto probes = signing->volume_probes.lock();
    const auto found = probes->find(key);
    if (found != probes->end() && Clock::now() < found->second.next_attempt) {
      co_return fail(fmt::format("RAAT get_volume probe backoff active for {} (failures={})", key,
                                 found->second.failures));
    }
  }
  auto read = co_await get_volume(signing, host, port);
  auto probes = signing->volume_probes.lock();
  if (read) {
    probes->erase(key);
  } else {
    auto& entry = (*probes)[key];
    if (entry.failures < UINT32_MAX) ++entry.failures;
    const auto delay = entry.failures == 1 ? std::chrono::seconds(10) : std::chrono::seconds(300);
    entry.next_attempt = Clock::now() + delay;
    CORVANE_LOG_INFO(kRaatVolumeTarget, "[RAAT] get_volume probe failed for {} (failures={}) \u2014 next probe after {}s", key,
                     entry.failures, delay.count());
  }
  co_return read;
}

asio::awaitable<std::optional<std::uint16_t>> sood_query_with_port(std::string host, std::vector<std::uint8_t> query,
                                                                   std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  boost::system::error_code error;
  const auto address = asio::ip::make_address_v4(host, error);
  if (error) {
    CORVANE_LOG_WARN(kRaatVolumeTarget, "RAAT SOOD: send_to {}:9003 failed: {} (src_port=None)", log_sanitizer::escape_control_bytes(host), "invalid address");
    co_return std::nullopt;
  }
  udp::socket socket(executor);
  socket.open(udp::v4(), error);
  if (!error) socket.bind(udp::endpoint(udp::v4(), 0), error);
  if (error) {
    CORVANE_LOG_WARN(kRaatVolumeTarget, "RAAT SOOD: bind to 0.0.0.0:0 failed: {} (host={})", error.message(), host);
    co_return std::nullopt;
  }
  co_await socket.async_send_to(asio::buffer(query), udp::endpoint(address, kSoodPort),
                                asio::redirect_error(asio::use_awaitable, error));
  if (error) {
    CORVANE_LOG_WARN(kRaatVolumeTarget, "RAAT SOOD: send_to {}:9003 failed: {} (src_port=None)", host, error.message());
    co_return std::nullopt;
  }
  std::array<std::uint8_t, 4096> buffer{};
  const auto deadline = Clock::now() + limit;
  asio::steady_timer timer(executor);
  // Only the asked host may name its port: any other sender could steer the RAAT connection.
  while (Clock::now() < deadline) {
    timer.expires_at(deadline);
    udp::endpoint source;
    boost::system::error_code receive_error;
    boost::system::error_code timer_error;
    auto first = co_await (socket.async_receive_from(asio::buffer(buffer), source,
                                                     asio::redirect_error(asio::use_awaitable, receive_error)) ||
                           timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_error)));
    if (first.index() == 1) break;
    if (receive_error) {
      CORVANE_LOG_WARN(kRaatVolumeTarget, "RAAT SOOD: recv error from {} (src_port=None): {}", host, receive_error.message());
      co_return std::nullopt;
    }
    if (source.address() != asio::ip::address(address)) continue;
    const std::span<const std::uint8_t> datagram(buffer.data(), std::get<0>(first));
    if (const auto port = parse_sood_response(datagram)) {
      CORVANE_LOG_DEBUG(kRaatVolumeTarget, "RAAT SOOD: got tcp_port=Some({}) from {} (src_port=None)", *port, host);
      co_return port;
    }
    CORVANE_LOG_DEBUG(kRaatVolumeTarget, "RAAT SOOD: response received from {} but no tcp_port (src_port=None, {} bytes)", host,
                      datagram.size());
    co_return std::nullopt;
  }
  CORVANE_LOG_DEBUG(kRaatVolumeTarget, "RAAT SOOD: timeout from {} (src_port=None, {}ms)", host, limit.count());
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::uint16_t>> discover_raat_port(raat_code_signing::SharedCodeSigningRecords signing,
                                                                 std::string host) {
  const auto query = build_sood_query();
  // An overridden wait keeps the product's ratio between the two.
  const auto& overridden = timing_overrides::timing_overrides().raat_sood_wait;
  const std::chrono::milliseconds second_wait = overridden.value_or(kSoodSecondWait);
  const std::chrono::milliseconds first_wait =
      overridden ? *overridden * kSoodFirstWait.count() / kSoodSecondWait.count() : kSoodFirstWait;
  auto [first, second] = co_await (sood_query_with_port(host, query, first_wait) &&
                                   sood_query_with_port(host, query, second_wait));
  if (first) {
    CORVANE_LOG_DEBUG(kRaatVolumeTarget, "RAAT: SOOD discovered tcp_port={} on {} (attempt 1, 3s)", *first, host);
    co_return first;
  }
  if (second) {
    CORVANE_LOG_DEBUG(kRaatVolumeTarget, "RAAT: SOOD discovered tcp_port={} on {} (attempt 2, 5s)", *second, host);
    co_return second;
  }
  CORVANE_LOG_DEBUG(kRaatVolumeTarget, "RAAT: SOOD failed for {}, trying TCP probe on known ports", host);
  constexpr std::array<std::uint16_t, 11> kKnownPorts = {50505, 38400, 9100,  9101,  9102, 9200,
                                                         34853, 38945, 43397, 42241, 35997};
  std::array<std::optional<std::uint16_t>, kKnownPorts.size()> found{};
  co_await runtime::for_each_bounded(kKnownPorts.size(), kKnownPorts.size(), [&](std::size_t i) -> asio::awaitable<void> {
    found[i] = co_await validate_raat_port(signing, host, kKnownPorts[i]);
  });
  for (const auto& port : found) {
    if (port) {
      CORVANE_LOG_DEBUG(kRaatVolumeTarget, "RAAT: validated get_info on {}:{}", host, *port);
      co_return port;
    }
  }
  CORVANE_LOG_WARN(kRaatVolumeTarget, "RAAT: no RAAT port found on {} after SOOD + TCP probe", host);
  co_return std::nullopt;
}

Status set_volume_blocking(const raat_code_signing::SharedCodeSigningRecords& signing, const std::string& host,
                           std::uint16_t port, std::uint8_t volume) {
  return run_blocking(set_volume(signing, host, port, volume));
}

Result<std::uint8_t> get_volume_blocking(const raat_code_signing::SharedCodeSigningRecords& signing,
                                         const std::string& host, std::uint16_t port) {
  return run_blocking(get_volume(signing, host, port));
}

Result<std::uint8_t> probe_get_volume_blocking(const raat_code_signing::SharedCodeSigningRecords& signing,
                                               const std::string& host, std::uint16_t port) {
  return run_blocking(probe_get_volume(signing, host, port));
}

std::optional<std::uint16_t> discover_raat_port_blocking(const raat_code_signing::SharedCodeSigningRecords& signing,
                                                         const std::string& host) {
  return run_blocking(discover_raat_port(signing, host));
}

}  // namespace corvane::raat
