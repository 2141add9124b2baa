#include "renderers/bluos/bluos_client_asio.hpp"

#include <algorithm>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "common/utf8.hpp"
#include "logging/log_sanitizer.hpp"
#include "logging/logging.hpp"
#include "net/network_interfaces.hpp"

namespace corvane::bluesound {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr std::string_view kBluosClientTarget = "corvane_connector_core::bluesound";
constexpr std::size_t kMaxBody = 256 * 1024;
constexpr auto kCommandLimit = std::chrono::seconds(3);
constexpr auto kProbeLimit = std::chrono::seconds(2);

std::string error_text(const boost::system::error_code& error) {
  if (error == beast::error::timeout) return "operation timed out";
  if (error == asio::error::connection_refused) return "connection refused";
  if (error == asio::error::connection_reset) return "connection reset";
  if (error == http::error::end_of_stream || error == asio::error::eof) return "early eof";
  return error.message();
}

// The first 300 bytes, ending on a character boundary.
std::string snippet(std::string_view body) {
  std::size_t size = std::min<std::size_t>(body.size(), 300);
  while (size > 0 && size < body.size() && (static_cast<unsigned char>(body[size]) & 0xc0) == 0x80) --size;
  return log_sanitizer::escape_control_bytes(body.substr(0, size));
}

}  // namespace

std::string bluos_url(std::string_view ip, std::string_view target) {
  return fmt::format("http://{}:{}{}", ip, kBluOsPort, target);
}

asio::awaitable<Result<BluOsAnswer>> bluos_get(std::string ip, std::string target, std::chrono::milliseconds limit) {
  const auto address = network_interfaces::Ipv4Address::parse(ip);
  if (!address) co_return fail("builder error: not an IPv4 address");
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(limit);
  boost::system::error_code error;
  co_await stream.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address_v4(address->octets), kBluOsPort),
                                asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return fail(fmt::format("error sending request: {}", error_text(error)));
  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, fmt::format("{}:{}", ip, kBluOsPort));
  request.set(http::field::accept, "*/*");
  co_await http::async_write(stream, request, asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return fail(fmt::format("error sending request: {}", error_text(error)));
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxBody);
  beast::flat_buffer buffer;
  co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return fail(fmt::format("error reading response: {}", error_text(error)));
  boost::system::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  auto& response = parser.get();
  co_return BluOsAnswer{static_cast<int>(response.result_int()), std::string(response.reason()),
                        std::move(response.body())};
}

asio::awaitable<bool> probe_device(std::string ip) {
  auto answer = co_await bluos_get(std::move(ip), "/Status", kProbeLimit);
  co_return answer && answer->status >= 200 && answer->status < 300 && looks_like_bluos(answer->body);
}

asio::awaitable<Result<BluOsStatus>> get_status_with_timeout(std::string ip, std::chrono::milliseconds limit) {
  auto answer = co_await bluos_get(ip, "/Status", limit);
  if (!answer) co_return fail(answer.error().message);
  if (!utf8::is_valid_utf8(answer->body)) co_return fail("error decoding response body");
  auto status = parse_status(answer->body);
  if (status.position_ms == 0) {
    CORVANE_LOG_DEBUG(kBluosClientTarget, "[Bluesound] Status for {}: state='{}', secs field missing or 0. Body snippet: {}", ip,
                      log_sanitizer::escape_control_bytes(status.state), snippet(answer->body));
  }
  co_return status;
}

asio::awaitable<Result<std::uint8_t>> get_volume(std::string ip) {
  auto status = co_await get_status_with_timeout(ip, kCommandLimit);
  if (!status) co_return fail(status.error().message);
  if (!status->volume) co_return fail(fmt::format("No <volume> tag in /Status for {}", ip));
  co_return *status->volume;
}

asio::awaitable<BluOsIdentity> fetch_device_identity(std::string ip, std::chrono::milliseconds limit) {
  auto answer = co_await bluos_get(std::move(ip), "/SyncStatus", limit);
  if (!answer || answer->status < 200 || answer->status >= 300 || !utf8::is_valid_utf8(answer->body)) {
    co_return BluOsIdentity{};
  }
  co_return parse_identity(answer->body);
}

asio::awaitable<Status> http_get(std::string ip, std::string target) {
  auto answer = co_await bluos_get(std::move(ip), std::move(target), kCommandLimit);
  if (!answer) co_return fail(fmt::format("Bluesound HTTP GET failed: {}", answer.error().message));
  if (answer->status < 200 || answer->status >= 300) {
    co_return fail(fmt::format("Bluesound HTTP {} {}: {}", answer->status, answer->reason, snippet(answer->body)));
  }
  co_return Status{};
}

asio::awaitable<Status> seek(std::string ip, std::uint32_t seconds) {
  const auto target = fmt::format("/Play?seek={}", seconds);
  CORVANE_LOG_INFO(kBluosClientTarget, "[Bluesound] Seek to {}s: {}", seconds, bluos_url(ip, target));
  co_return co_await http_get(std::move(ip), target);
}

asio::awaitable<Status> stop(std::string ip) {
  CORVANE_LOG_DEBUG(kBluosClientTarget, "[Bluesound] Stop: {}", bluos_url(ip, "/Stop"));
  co_return co_await http_get(std::move(ip), "/Stop");
}

asio::awaitable<Status> clear_queue(std::string ip) {
  CORVANE_LOG_DEBUG(kBluosClientTarget, "[Bluesound] Clear queue: {}", bluos_url(ip, "/Clear"));
  co_return co_await http_get(std::move(ip), "/Clear");
}

asio::awaitable<Status> set_volume(std::string ip, std::uint8_t volume) {
  const auto target = fmt::format("/Volume?level={}", std::min<unsigned>(volume, 100));
  CORVANE_LOG_DEBUG(kBluosClientTarget, "[Bluesound] Volume: {}", bluos_url(ip, target));
  co_return co_await http_get(std::move(ip), target);
}

asio::awaitable<Status> pause(std::string ip) {
  CORVANE_LOG_DEBUG(kBluosClientTarget, "[Bluesound] Pause: {}", bluos_url(ip, "/Pause"));
  co_return co_await http_get(std::move(ip), "/Pause");
}

asio::awaitable<Status> resume(std::string ip) {
  CORVANE_LOG_DEBUG(kBluosClientTarget, "[Bluesound] Resume (Play no url): {}", bluos_url(ip, "/Play"));
  co_return co_await http_get(std::move(ip), "/Play");
}

}  // namespace corvane::bluesound
