#pragma once
// A sleeping NAS on the other side of a veth pair: it answers ping (the kernel of its network
// namespace does) with a fixed hardware address, and records every UDP datagram that reaches
// ports 9 and 7, where Wake-on-LAN packets go.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/netns_sandbox.hpp"

namespace corvane::testing {

class FakeNas {
 public:
  struct Datagram {
    std::uint16_t port;
    std::vector<std::uint8_t> bytes;
  };

  // Sets the fixed MAC on the peer side's veth end and starts listening inside `peer`.
  FakeNas(const NetnsSandbox& peer, const std::string& mac) {
    ready_ = std::system(("for dev in $(ip -n " + peer.name() +
                                       " -o link show type veth | cut -d: -f2 | cut -d@ -f1); do ip -n " +
                                       peer.name() + " link set dev $dev address " + mac + "; done >/dev/null 2>&1").c_str()) == 0;
    std::atomic<int> bound{0};
    thread_ = std::thread([this, &peer, &bound] {
      NetnsSandbox::Entered inside(peer);
      int sockets[2] = {open_port(9), open_port(7)};
      bound.store(sockets[0] >= 0 && sockets[1] >= 0 ? 1 : -1);
      pollfd fds[2] = {{sockets[0], POLLIN, 0}, {sockets[1], POLLIN, 0}};
      while (!stop_.load()) {
        if (::poll(fds, 2, 50) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
          if ((fds[i].revents & POLLIN) == 0) continue;
          std::vector<std::uint8_t> buffer(2048);
          const ssize_t got = ::recv(fds[i].fd, buffer.data(), buffer.size(), 0);
          if (got < 0) continue;
          buffer.resize(static_cast<std::size_t>(got));
          std::lock_guard lock(mutex_);
          received_.push_back({static_cast<std::uint16_t>(i == 0 ? 9 : 7), std::move(buffer)});
        }
      }
      for (int fd : sockets) {
        if (fd >= 0) ::close(fd);
      }
    });
    while (bound.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ready_ = ready_ && bound.load() == 1;
  }
  ~FakeNas() {
    stop_.store(true);
    thread_.join();
  }
  FakeNas(const FakeNas&) = delete;
  FakeNas& operator=(const FakeNas&) = delete;

  bool ready() const { return ready_; }
  std::vector<Datagram> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  static int open_port(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(port);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof(any)) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  bool ready_ = false;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;  // guards received_
  std::vector<Datagram> received_;
  std::thread thread_;
};

}  // namespace corvane::testing
