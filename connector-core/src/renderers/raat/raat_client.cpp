#include "renderers/raat/raat_client_asio.hpp"

#include <array>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "common/ascii.hpp"
#include "common/utf8.hpp"
#include "logging/log_sanitizer.hpp"
#include "logging/logging.hpp"
#include "renderers/raat/raat_frame.hpp"

namespace corvane::raat {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kRaatClientTarget = "corvane_connector_core::raat";
constexpr auto kInfoLimit = std::chrono::seconds(3);

std::string io_error_text(const boost::system::error_code& error) {
  return error == asio::error::eof ? std::string("early eof") : error.message();
}

// Reads exactly `buffer.size()` bytes before `deadline`: nothing on success, else the error
// text, "timeout" when the deadline came first.
asio::awaitable<std::optional<std::string>> read_exactly(tcp::socket& socket, std::span<std::uint8_t> buffer,
                                                          Clock::time_point deadline) {
  asio::steady_timer timer(socket.get_executor());
  timer.expires_at(deadline);
  boost::system::error_code read_error;
  boost::system::error_code timer_error;
  auto first = co_await (asio::async_read(socket, asio::buffer(buffer.data(), buffer.size()),
                                          asio::redirect_error(asio::use_awaitable, read_error)) ||
                         timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_error)));
  if (first.index() == 1) co_return std::string("timeout");
  if (read_error) co_return io_error_text(read_error);
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<Result<ResponseFrame>> read_response_frame(tcp::socket& socket, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (Clock::now() >= deadline) co_return fail("RAAT read timeout");
    const auto remaining_deadline = deadline;
    std::array<std::uint8_t, 4> length_bytes{};
    if (auto error = co_await read_exactly(socket, length_bytes, remaining_deadline)) {
      co_return fail(*error == "timeout" ? std::string("RAAT read length timeout")
                                         : fmt::format("RAAT read length: {}", *error));
    }
    const std::uint32_t length = read_u32_be(length_bytes);
    if (length < kMinFrameLength || length > kMaxFrameLength) {
      co_return fail(fmt::format("RAAT invalid frame_len: {}", length));
    }
    std::vector<std::uint8_t> frame(length);
    std::copy(length_bytes.begin(), length_bytes.end(), frame.begin());
    if (auto error = co_await read_exactly(socket, std::span(frame).subspan(4), remaining_deadline)) {
      co_return fail(*error == "timeout" ? std::string("RAAT read payload timeout")
                                         : fmt::format("RAAT read payload: {}", *error));
    }
    const std::uint32_t kind = read_u32_be(std::span(frame).subspan<4, 4>());
    if (kind == kFrameDiscarded) continue;
    co_return ResponseFrame{kind, frame_body(frame)};
  }
}

asio::awaitable<Result<tcp::socket>> connect_raat(const std::string& host, std::uint16_t port,
                                                  std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  boost::system::error_code parse_error;
  const auto address = asio::ip::make_address_v4(host, parse_error);
  if (parse_error) co_return fail(fmt::format("invalid address {}", log_sanitizer::escape_control_bytes(host)));
  tcp::socket socket(executor);
  asio::steady_timer timer(executor);
  timer.expires_after(limit);
  boost::system::error_code connect_error;
  boost::system::error_code timer_error;
  auto first = co_await (socket.async_connect(tcp::endpoint(address, port),
                                              asio::redirect_error(asio::use_awaitable, connect_error)) ||
                         timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_error)));
  if (first.index() == 1) co_return fail("timed out");
  if (connect_error) co_return fail(connect_error.message());
  co_return std::move(socket);
}

asio::awaitable<std::optional<nlohmann::json>> get_device_info(raat_code_signing::SharedCodeSigningRecords signing,
                                                               std::string host, std::uint16_t port) {
  const std::string address = fmt::format("{}:{}", host, port);
  auto connected = co_await connect_raat(host, port, kInfoLimit);
  if (!connected) {
    if (connected.error().message == "timed out") {
      CORVANE_LOG_DEBUG(kRaatClientTarget, "RAAT get_device_info: connect timeout {}", address);
    } else {
      CORVANE_LOG_DEBUG(kRaatClientTarget, "RAAT get_device_info: connect failed {}: {}", address, connected.error().message);
    }
    co_return std::nullopt;
  }
  tcp::socket socket = std::move(*connected);
  const auto keepalive = build_begin_keepalive();
  const auto request = build_request(signing->request_ids, R"({"request":"get_info"})");
  boost::system::error_code write_error;
  co_await asio::async_write(socket, asio::buffer(keepalive), asio::redirect_error(asio::use_awaitable, write_error));
  if (!write_error) {
    co_await asio::async_write(socket, asio::buffer(request), asio::redirect_error(asio::use_awaitable, write_error));
  }
  if (write_error) co_return std::nullopt;
  auto reply = co_await read_response_frame(socket, kInfoLimit);
  if (!reply) {
    const auto lowered = ascii::lower(reply.error().message);
    if (lowered.find("eof") != std::string::npos || lowered.find("reset") != std::string::npos ||
        lowered.find("timeout") != std::string::npos) {
      CORVANE_LOG_DEBUG(kRaatClientTarget, "RAAT get_device_info {}: post-send disconnect (normal): {}", address,
                        reply.error().message);
    } else {
      CORVANE_LOG_DEBUG(kRaatClientTarget, "RAAT get_device_info {}: read failed: {}", address, reply.error().message);
    }
    co_return std::nullopt;
  }
  const std::string text = utf8::to_valid_utf8(reply->body);
  CORVANE_LOG_DEBUG(kRaatClientTarget, "RAAT get_device_info {} \u2192 {}", address, log_sanitizer::escape_control_bytes(text));
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded()) co_return std::nullopt;
  co_return parsed;
}

}  // namespace corvane::raat
