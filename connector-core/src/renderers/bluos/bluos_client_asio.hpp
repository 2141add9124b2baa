#pragma once
// The BluOS control interface: plain HTTP GETs on port 11000, one connection and one total
// time limit per request, nothing shared between calls. Include only from networking .cpp
// files.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>

#include "common/result.hpp"
#include "renderers/bluos/bluos_text.hpp"

namespace corvane::bluesound {

struct BluOsAnswer {
  int status = 0;
  std::string reason;
  std::string body;
};

// GET http://ip:11000<target> within `limit`; the error text of the connection otherwise.
// `ip` must be a dotted IPv4 address.
boost::asio::awaitable<Result<BluOsAnswer>> bluos_get(std::string ip, std::string target,
                                                      std::chrono::milliseconds limit);

// "http://ip:11000<target>".
std::string bluos_url(std::string_view ip, std::string_view target);

boost::asio::awaitable<bool> probe_device(std::string ip);
boost::asio::awaitable<Result<BluOsStatus>> get_status_with_timeout(std::string ip, std::chrono::milliseconds limit);
boost::asio::awaitable<Result<std::uint8_t>> get_volume(std::string ip);
boost::asio::awaitable<BluOsIdentity> fetch_device_identity(std::string ip, std::chrono::milliseconds limit);

// One-shot commands: success on 2xx; "Bluesound HTTP GET failed: {}" or "Bluesound HTTP {}: {}".
boost::asio::awaitable<Status> http_get(std::string ip, std::string target);
boost::asio::awaitable<Status> seek(std::string ip, std::uint32_t seconds);
boost::asio::awaitable<Status> stop(std::string ip);
boost::asio::awaitable<Status> clear_queue(std::string ip);
boost::asio::awaitable<Status> set_volume(std::string ip, std::uint8_t volume);
boost::asio::awaitable<Status> pause(std::string ip);
boost::asio::awaitable<Status> resume(std::string ip);

}  // namespace corvane::bluesound
