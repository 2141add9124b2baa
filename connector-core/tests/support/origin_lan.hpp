#pragma once
// A second machine for the proxy's upstream tests, and an HTTP origin on it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/netns_sandbox.hpp"

namespace corvane::proxy::testing {

// The proxy relays from no address of this computer, so a test's origin is a second machine:
// the test runs on one side of a LAN pair (its proxy and client on that side's loopback) and
// the origin listens on the other.
class OriginLan {
 public:
  OriginLan()
      : pair_("proxyorigin",
              {interface_address(kOwnAddress, "/24"), interface_address(kOwnUniqueLocalAddress, "/64 nodad"),
               interface_address(kOwnGlobalAddress, "/64 nodad")},
              {interface_address(kOriginAddress, "/24")}) {
    if (pair_.available()) inside_.emplace(pair_.local());
  }
  bool available() const { return inside_ && inside_->inside(); }
  const corvane::testing::NetnsSandbox& origin_side() const { return pair_.peer(); }
  const corvane::testing::NetnsSandbox& test_side() const { return pair_.local(); }

  static constexpr std::string_view kOriginAddress = "10.66.0.2";
  // The test side's LAN address: this computer's own, as the proxy sees it.
  static constexpr std::string_view kOwnAddress = "10.66.0.1";
  // Its IPv6 addresses on the same interface, a unique local and a global (documentation) one,
  // usable at once (no duplicate address detection).
  static constexpr std::string_view kOwnUniqueLocalAddress = "fd00:66::1";
  static constexpr std::string_view kOwnGlobalAddress = "2001:db8:66::1";

 private:
  // Appended, not added with operator+: GCC 12 at -O2 takes the moved temporaries of a sum for
  // out-of-bounds copies (a false -Warray-bounds), which fails a build that includes this.
  static std::string interface_address(std::string_view address, std::string_view prefix_and_flags) {
    std::string text(address);
    text.append(prefix_and_flags);
    return text;
  }

  corvane::testing::NetnsPair pair_;
  std::optional<corvane::testing::NetnsSandbox::Entered> inside_;
};

// A real HTTP upstream: each connection's request head goes to the handler, which answers on
// the socket as it likes. Requests are recorded in arrival order. It listens on the origin
// address of `lan`'s other side, or on `host` of the test's own side.
class OriginUpstream {
 public:
  using Handler = std::function<void(int socket, const std::string& request)>;

  OriginUpstream(Handler handler, const OriginLan& lan)
      : OriginUpstream(std::move(handler), std::string(OriginLan::kOriginAddress), &lan.origin_side()) {}
  OriginUpstream(Handler handler, std::string host, const corvane::testing::NetnsSandbox* side = nullptr)
      : handler_(std::move(handler)), host_(std::move(host)) {
    std::optional<corvane::testing::NetnsSandbox::Entered> there;
    if (side) there.emplace(*side);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, host_.c_str(), &address.sin_addr);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~OriginUpstream() {
    stopping_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const { return "http://" + host_ + ":" + std::to_string(port_) + path; }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd entry{listener_, POLLIN, 0};
      if (::poll(&entry, 1, 20) <= 0) continue;
      const int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) continue;
      std::string head;
      char byte = 0;
      while (!head.ends_with("\r\n\r\n") && ::recv(connection, &byte, 1, 0) == 1) head.push_back(byte);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(head);
      }
      handler_(connection, head);
      ::close(connection);
    }
  }

  Handler handler_;
  std::string host_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace corvane::proxy::testing
