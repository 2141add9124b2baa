#include "upnp/unicast_msearch.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "logging/logging.hpp"
#include "upnp/lan_peer_checks.hpp"

namespace corvane::upnp {
namespace {

constexpr std::string_view kUnicastMsearchTarget = "corvane_connector_core::upnp";
constexpr std::size_t kMaxDatagram = 8192;

}  // namespace

std::string unicast_msearch_request(std::string_view address, std::uint16_t port, std::string_view search_target) {
  return fmt::format(
      "M-SEARCH * HTTP/1.1\r\nHOST: {}:{}\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\nST: {}\r\n\r\n", address, port,
      search_target);
}

std::vector<std::string> unicast_msearch_locations(std::string_view address, std::string_view search_target,
                                                   const UnicastSearchTiming& timing) {
  std::vector<std::string> locations;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(timing.port);
  if (::inet_pton(AF_INET, std::string(address).c_str(), &target.sin_addr) != 1) return locations;
  const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return locations;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(socket, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) {
    ::close(socket);
    return locations;
  }
  const auto request = unicast_msearch_request(address, timing.port, search_target);
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + timing.answer_window;
  int sent = 0;
  auto next_send = start;
  char buffer[kMaxDatagram];
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    if (sent < timing.sends && now >= next_send) {
      ::sendto(socket, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof(target));
      ++sent;
      next_send = now + timing.spacing;
    }
    const auto wake = sent < timing.sends ? std::min(next_send, deadline) : deadline;
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - std::chrono::steady_clock::now());
    pollfd entry{socket, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(0, wait.count())));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    sockaddr_in source{};
    socklen_t source_size = sizeof(source);
    const auto size = ::recvfrom(socket, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&source), &source_size);
    if (size <= 0) continue;
    char source_text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &source.sin_addr, source_text, sizeof(source_text));
    const std::string_view answer(buffer, static_cast<std::size_t>(size));
    const auto location = unicast_msearch_answer_location(answer, source_text, address);
    if (!location) {
      CORVANE_LOG_DEBUG(kUnicastMsearchTarget, "SSDP: dropped unicast answer from {} for {}", source_text, address);
      continue;
    }
    if (std::find(locations.begin(), locations.end(), *location) == locations.end()) locations.push_back(*location);
  }
  ::close(socket);
  return locations;
}

std::vector<std::string> unicast_msearch_locations_for_ip_dual_pass(std::string_view address,
                                                                    const UnicastSearchTiming& timing) {
  std::vector<std::string> locations;
  for (const auto target : {kMediaRendererSearchTarget, kAllSearchTarget}) {
    for (auto& location : unicast_msearch_locations(address, target, timing)) {
      if (std::find(locations.begin(), locations.end(), location) == locations.end()) {
        locations.push_back(std::move(location));
      }
    }
  }
  return locations;
}

}  // namespace corvane::upnp
