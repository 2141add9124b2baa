#pragma once
// A one-thread HTTP/1.1 server on a loopback (or namespace) address for tests of HTTP
// clients: the handler maps a request path to the raw answer bytes, or to nothing for a
// peer that accepts the connection and never answers. Every wait is bounded; the destructor
// closes held connections and joins.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

class TinyHttpServer {
 public:
  using Handler = std::function<std::optional<std::string>(const std::string& path)>;

  explicit TinyHttpServer(Handler handler, const std::string& address = "127.0.0.1", std::uint16_t port = 0)
      : handler_(std::move(handler)), address_(address) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || ::listen(listener_, 16) != 0) {
      ::close(listener_);
      listener_ = -1;
      return;
    }
    socklen_t size = sizeof local;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&local), &size);
    port_ = ntohs(local.sin_port);
    worker_ = std::thread([this] { serve(); });
  }

  ~TinyHttpServer() {
    stop_ = true;
    if (worker_.joinable()) worker_.join();
    for (int held : held_) ::close(held);
    if (listener_ >= 0) ::close(listener_);
  }

  TinyHttpServer(const TinyHttpServer&) = delete;
  TinyHttpServer& operator=(const TinyHttpServer&) = delete;

  bool listening() const { return listener_ >= 0; }
  std::uint16_t port() const { return port_; }
  std::string base() const { return "http://" + address_ + ":" + std::to_string(port_); }
  int requests() const { return requests_.load(); }
  // The bytes of the latest request: head and, up to its Content-Length, body.
  std::string last_request() const {
    std::lock_guard lock(received_mutex_);
    return received_.empty() ? std::string() : received_.back();
  }

  // Every request received so far, head and body (read up to its Content-Length), in order.
  std::vector<std::string> received() const {
    std::lock_guard lock(received_mutex_);
    return received_;
  }

  // From now on answers go out `bytes` at a time with `pause` between: a peer that keeps a
  // connection alive by dripping its answer.
  void trickle(std::size_t bytes, std::chrono::milliseconds pause) {
    pause_ms_ = pause.count();
    trickle_bytes_ = bytes;
  }

  static std::string answer(int status, const std::string& reason, const std::string& body,
                            const std::string& content_type = "text/xml") {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + content_type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd wait{listener_, POLLIN, 0};
      if (::poll(&wait, 1, 50) <= 0) continue;
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      std::string request;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (request.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline && !stop_) {
        pollfd readable{connection, POLLIN, 0};
        if (::poll(&readable, 1, 50) <= 0) continue;
        char buffer[2048];
        const auto got = ::read(connection, buffer, sizeof buffer);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      read_body(connection, request);
      {
        std::lock_guard lock(received_mutex_);
        received_.push_back(request);
      }
      ++requests_;
      const auto first_space = request.find(' ');
      const auto second_space = request.find(' ', first_space + 1);
      const std::string path = first_space == std::string::npos || second_space == std::string::npos
                                   ? std::string()
                                   : request.substr(first_space + 1, second_space - first_space - 1);
      const auto reply = handler_(path);
      if (!reply) {
        held_.push_back(connection);
        continue;
      }
      std::size_t written = 0;
      const std::size_t chunk = trickle_bytes_ > 0 ? trickle_bytes_.load() : reply->size();
      while (written < reply->size() && !stop_) {
        if (written > 0 && pause_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms_));
        const auto sent =
            ::send(connection, reply->data() + written, std::min(chunk, reply->size() - written), MSG_NOSIGNAL);
        if (sent <= 0) break;
        written += static_cast<std::size_t>(sent);
      }
      ::shutdown(connection, SHUT_WR);
      ::close(connection);
    }
  }

  // Appends the body announced by Content-Length, within a bounded wait.
  void read_body(int connection, std::string& request) {
    const auto head_end = request.find("\r\n\r\n");
    if (head_end == std::string::npos) return;
    std::string head = request.substr(0, head_end);
    for (char& c : head) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const auto field = head.find("\r\ncontent-length:");
    if (field == std::string::npos) return;
    const std::size_t length = std::stoul(head.substr(field + 17));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<char> buffer(64 * 1024);
    while (request.size() < head_end + 4 + length && std::chrono::steady_clock::now() < deadline && !stop_) {
      pollfd readable{connection, POLLIN, 0};
      if (::poll(&readable, 1, 50) <= 0) continue;
      const auto got = ::read(connection, buffer.data(), buffer.size());
      if (got <= 0) break;
      request.append(buffer.data(), static_cast<std::size_t>(got));
    }
  }

  Handler handler_;
  std::string address_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<std::size_t> trickle_bytes_{0};
  std::atomic<std::int64_t> pause_ms_{0};
  mutable std::mutex received_mutex_;
  std::vector<std::string> received_;  // guarded by received_mutex_
  std::vector<int> held_;  // touched by the worker only, then by the destructor after join
  std::thread worker_;
};

}  // namespace corvane::testing
