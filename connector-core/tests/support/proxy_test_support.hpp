#pragma once
// A raw loopback HTTP client that shows the exact bytes the proxy sends, a listener fixture on
// an ephemeral loopback port, and a wait for background tasks to end by themselves.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/background_tasks.hpp"
#include "net/ip_address.hpp"

namespace corvane::proxy::testing {

// The address listing of a network view for tests that judge no connection: a judge given it
// refuses every connect, as where the system could not list its addresses.
inline std::optional<std::vector<ip_address::IpAddress>> no_address_listing() { return std::nullopt; }

inline int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// False once the peer has gone.
inline bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Everything until the server closes, or until `limit` passes.
inline std::string read_until_close(int fd, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[65536];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
    if (count <= 0) break;
    received.append(buffer, static_cast<std::size_t>(count));
  }
  return received;
}

// Sends the pieces with a pause between them and answers what the server sent back.
inline std::string send_and_receive(std::uint16_t port, const std::vector<std::string>& pieces,
                            std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
  const int fd = connect_loopback(port);
  if (fd < 0) return "<connect failed>";
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0 && pause.count() > 0) std::this_thread::sleep_for(pause);
    send_all(fd, pieces[i]);
  }
  std::string answer = read_until_close(fd);
  ::close(fd);
  return answer;
}

inline std::string send_and_receive(std::uint16_t port, const std::string& request) {
  return send_and_receive(port, std::vector<std::string>{request});
}

inline std::string get(std::uint16_t port, const std::string& target, const std::string& extra_headers = {}) {
  return send_and_receive(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers + "\r\n");
}

// Waits until every task of `tasks` has ended by itself (a finished task is joined by the next
// spawn), within 10 s.
inline bool ended_by_themselves(runtime::BackgroundTasks& tasks) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!tasks.spawn("join-finished", [] {})) return false;
    if (tasks.unjoined_count() <= 1) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace corvane::proxy::testing
