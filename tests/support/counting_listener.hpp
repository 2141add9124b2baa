#pragma once
// A service of this computer's own that no upstream fetch may reach: one dual-stack TCP
// listener on every address of the calling thread's network namespace (127.0.0.1, ::1,
// 0.0.0.0 and the LAN addresses alike) that counts the connections it takes and answers each
// with `kBody` as a plain HTTP answer, as a loopback-only service would answer its owner.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

namespace corvane::testing {

class CountingListener {
 public:
  static constexpr std::string_view kBody = "this computer's own secret";

  // `port` 0: one the kernel picks.
  explicit CountingListener(std::uint16_t port = 0) {
    listener_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int off = 0;
    const int on = 1;
    ::setsockopt(listener_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(port);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0) {
      ::close(listener_);
      listener_ = -1;
      return;
    }
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin6_port);
    worker_ = std::thread([this] { serve(); });
  }

  ~CountingListener() {
    stop_ = true;
    if (worker_.joinable()) worker_.join();
    if (listener_ >= 0) ::close(listener_);
  }

  CountingListener(const CountingListener&) = delete;
  CountingListener& operator=(const CountingListener&) = delete;

  bool listening() const { return listener_ >= 0; }
  std::uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  void serve() {
    while (!stop_) {
      pollfd wait{listener_, POLLIN, 0};
      if (::poll(&wait, 1, 20) <= 0) continue;
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      ++connections_;
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: audio/flac\r\nContent-Length: " +
                                 std::to_string(kBody.size()) + "\r\nConnection: close\r\n\r\n" + std::string(kBody);
      // The request is not waited for: whatever the client sent, the answer is the same.
      ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::shutdown(connection, SHUT_WR);
      char drain[1024];
      pollfd readable{connection, POLLIN, 0};
      while (::poll(&readable, 1, 200) > 0 && ::recv(connection, drain, sizeof drain, 0) > 0) {
      }
      ::close(connection);
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread worker_;
};

}  // namespace corvane::testing
