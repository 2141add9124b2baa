#pragma once
// An origin whose body never ends, as a live radio stream's: a WAV head announcing the longest
// data chunk of 24-bit/192 kHz stereo, then bytes that tell their own offset, sent on each
// connection from byte 0 until the client hangs up. It listens on the origin side of an
// OriginLan, each connection on a thread of its own, and counts what it sees.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "support/origin_lan.hpp"

namespace corvane::proxy::testing {

class EndlessOrigin {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::uint32_t kByteRate = 192'000 * 2 * 3;

  // `bytes_per_second` paces each connection (0: as fast as the client reads).
  explicit EndlessOrigin(const OriginLan& lan, std::uint64_t bytes_per_second = 0)
      : bytes_per_second_(bytes_per_second) {
    corvane::testing::NetnsSandbox::Entered there(lan.origin_side());
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, std::string(OriginLan::kOriginAddress).c_str(), &address.sin_addr);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    accepting_ = std::thread([this] { accept_loop(); });
  }
  ~EndlessOrigin() {
    stopping_ = true;
    accepting_.join();
    for (auto& connection : connections_) connection.join();
    ::close(listener_);
  }
  EndlessOrigin(const EndlessOrigin&) = delete;
  EndlessOrigin& operator=(const EndlessOrigin&) = delete;

  std::string url(std::string_view path = "/live.wav") const {
    return "http://" + std::string(OriginLan::kOriginAddress) + ":" + std::to_string(port_) + std::string(path);
  }

  // The body's byte at `offset`.
  static char byte_at(std::uint64_t offset) {
    static const std::string head = wav_head();
    if (offset < head.size()) return head[offset];
    // A byte of a hash of the offset: a body read from the wrong offset differs at once.
    return static_cast<char>((offset * 0x9E3779B97F4A7C15ull) >> 56);
  }
  static constexpr std::size_t kHeadBytes = 44;

  std::size_t connections() const {
    std::lock_guard lock(mutex_);
    return accepted_;
  }
  std::size_t hang_ups() const {
    std::lock_guard lock(mutex_);
    return hung_up_;
  }
  std::uint64_t bytes_sent() const { return sent_.load(); }
  std::optional<Clock::time_point> last_hang_up() const {
    std::lock_guard lock(mutex_);
    return last_hang_up_;
  }
  // True once `count` connections have been hung up by their client; false when `limit` passed
  // first.
  bool wait_for_hang_ups(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return hung_up_ >= count; });
  }

 private:
  static std::string wav_head() {
    std::string head;
    const auto le = [&](std::uint32_t value, int bytes) {
      for (int i = 0; i < bytes; ++i) head.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    };
    head += "RIFF";
    le(0xFFFFFFFFu, 4);
    head += "WAVEfmt ";
    le(16, 4);
    le(1, 2);             // PCM
    le(2, 2);             // channels
    le(192'000, 4);       // sample rate
    le(kByteRate, 4);
    le(6, 2);             // block align
    le(24, 2);            // bits per sample
    head += "data";
    le(0xFFFFFFFFu, 4);
    return head;
  }

  void accept_loop() {
    while (!stopping_) {
      pollfd entry{listener_, POLLIN, 0};
      if (::poll(&entry, 1, 20) <= 0) continue;
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      {
        std::lock_guard lock(mutex_);
        ++accepted_;
      }
      connections_.emplace_back([this, connection] { serve(connection); });
    }
  }

  void serve(int socket) {
    std::string request;
    char byte = 0;
    while (!request.ends_with("\r\n\r\n") && ::recv(socket, &byte, 1, 0) == 1) request.push_back(byte);
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\nConnection: close\r\n\r\n";
    ::send(socket, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL) | O_NONBLOCK);
    std::array<char, 64 * 1024> block{};
    std::uint64_t offset = 0;
    const auto started = Clock::now();
    bool hung_up = false;
    while (!stopping_ && !hung_up) {
      pollfd entry{socket, POLLOUT | POLLRDHUP, 0};
      if (::poll(&entry, 1, 20) <= 0) continue;
      if ((entry.revents & (POLLERR | POLLHUP | POLLRDHUP)) != 0) {
        hung_up = true;
        break;
      }
      std::size_t count = block.size();
      if (bytes_per_second_ > 0) {
        const auto elapsed = std::chrono::duration<double>(Clock::now() - started).count();
        const auto allowed = static_cast<std::uint64_t>(elapsed * static_cast<double>(bytes_per_second_));
        if (allowed <= offset) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          continue;
        }
        count = static_cast<std::size_t>(std::min<std::uint64_t>(count, allowed - offset));
      }
      for (std::size_t i = 0; i < count; ++i) block[i] = byte_at(offset + i);
      const ssize_t sent = ::send(socket, block.data(), count, MSG_NOSIGNAL);
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (sent <= 0) {
        hung_up = true;
        break;
      }
      offset += static_cast<std::uint64_t>(sent);
      sent_ += static_cast<std::uint64_t>(sent);
    }
    ::close(socket);
    if (!hung_up) return;
    {
      std::lock_guard lock(mutex_);
      ++hung_up_;
      last_hang_up_ = Clock::now();
    }
    changed_.notify_all();
  }

  std::uint64_t bytes_per_second_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> sent_{0};
  mutable std::mutex mutex_;  // guards the counts below
  mutable std::condition_variable changed_;
  std::size_t accepted_ = 0;
  std::size_t hung_up_ = 0;
  std::optional<Clock::time_point> last_hang_up_;
  // Touched by the accepting thread only, and joined after it.
  std::list<std::thread> connections_;
  std::thread accepting_;
};

}  // namespace corvane::proxy::testing
