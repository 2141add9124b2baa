#pragma once
// The RAAT control conversation over TCP: reading one reply frame under a deadline, and the
// get_info exchange. Every operation opens its own connection. Include only from networking
// .cpp files.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "registry/raat_code_signing.hpp"

namespace corvane::raat {

struct ResponseFrame {
  std::uint32_t kind = 0;
  std::string body;
};

// One reply, skipping kind-3 frames, all within `limit`. Errors: "RAAT read timeout", "RAAT
// read length timeout", "RAAT read length: {}", "RAAT invalid frame_len: {}", "RAAT read
// payload timeout", "RAAT read payload: {}".
boost::asio::awaitable<Result<ResponseFrame>> read_response_frame(boost::asio::ip::tcp::socket& socket,
                                                                  std::chrono::milliseconds limit);

// Connects to host:port within `limit`; the error text of the system, or "timed out".
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> connect_raat(const std::string& host,
                                                                          std::uint16_t port,
                                                                          std::chrono::milliseconds limit);

// The endpoint's answer to get_info as JSON, or nothing on any failure. The request's id is the
// next of `signing`'s.
boost::asio::awaitable<std::optional<nlohmann::json>> get_device_info(
    raat_code_signing::SharedCodeSigningRecords signing, std::string host, std::uint16_t port);

}  // namespace corvane::raat
