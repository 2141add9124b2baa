#pragma once
// What the network tests share: the real connector started in the calling thread's network
// namespace, a census of its threads, its resident memory, its text log, and a hostile LAN
// host that speaks SSDP from the peer side of a NetnsPair.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/connector_harness.hpp"
#include "support/netns_sandbox.hpp"

namespace corvane::net_test {

using test_support::ChildProcess;
using test_support::ConnectorFolders;
using test_support::read_whole_file;
using test_support::TempDir;
using test_support::VirtualDisplay;

// The connector as users run it, under a private display, in the calling thread's namespace.
class RunningConnector {
 public:
  explicit RunningConnector(const std::filesystem::path& root)
      : display_(root), folders_(root / "app") {
    std::ofstream(folders_.bundle / "index.html") << "<!doctype html><html><body>net test</body></html>";
    if (display_.ok()) {
      process_ = ChildProcess::start({CORVANE_CONNECTOR_BINARY}, folders_.environment(display_.name()),
                                     root / "connector.out", root / "connector.err");
    }
  }

  bool started() { return display_.ok() && process_.running(); }
  pid_t pid() const { return process_.pid(); }
  bool running() { return process_.running(); }
  std::string log() const { return read_whole_file(folders_.text_log()); }
  const ConnectorFolders& folders() const { return folders_; }

  // Lines of the text log that contain `text`.
  std::vector<std::string> log_lines_with(const std::string& text) const {
    std::vector<std::string> lines;
    std::ifstream in(folders_.text_log());
    for (std::string line; std::getline(in, line);) {
      if (line.find(text) != std::string::npos) lines.push_back(line);
    }
    return lines;
  }

  // The end of the text log, for failure messages.
  std::string log_tail() const {
    const std::string whole = log();
    return whole.size() > 6000 ? whole.substr(whole.size() - 6000) : whole;
  }

 private:
  VirtualDisplay display_;
  ConnectorFolders folders_;
  ChildProcess process_;
};

// Resident memory of a process in kilobytes (VmRSS); 0 when it cannot be read.
inline long resident_kilobytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// The threads of a process whose names begin with one of the given prefixes, sampled: how many
// there were at most at once, and how many different ones were ever seen.
class ThreadCensus {
 public:
  ThreadCensus(pid_t pid, std::vector<std::string> name_prefixes)
      : pid_(pid), prefixes_(std::move(name_prefixes)) {}

  void sample() {
    std::size_t now = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", error)) {
      std::string name;
      std::getline(std::ifstream(task.path() / "comm"), name);
      for (const auto& prefix : prefixes_) {
        if (name.rfind(prefix, 0) != 0) continue;
        ++now;
        seen_.insert(task.path().filename().string());
        break;
      }
    }
    peak_ = std::max(peak_, now);
  }

  std::size_t peak() const { return peak_; }
  std::size_t distinct() const { return seen_.size(); }

 private:
  pid_t pid_;
  std::vector<std::string> prefixes_;
  std::size_t peak_ = 0;
  std::set<std::string> seen_;
};

// A UDP socket bound to `address` (port `port`, 0 for any) in the calling thread's namespace.
inline int bound_udp_socket(const std::string& address, std::uint16_t port) {
  const int handle = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
  if (::bind(handle, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(handle);
    return -1;
  }
  return handle;
}

inline void send_datagram(int handle, const std::string& text, const std::string& address, std::uint16_t port) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &target.sin_addr);
  ::sendto(handle, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof target);
}

inline std::string notify_alive(const std::string& location) {
  return "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1800\r\nLOCATION: " + location +
         "\r\nNT: urn:schemas-upnp-org:device:MediaRenderer:1\r\nNTS: ssdp:alive\r\n"
         "USN: uuid:hostile::urn:schemas-upnp-org:device:MediaRenderer:1\r\n\r\n";
}

inline std::string search_answer(const std::string& location) {
  return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\nLOCATION: " + location +
         "\r\nST: urn:schemas-upnp-org:device:MediaRenderer:1\r\nUSN: uuid:hostile::urn:schemas-upnp-org:device:"
         "MediaRenderer:1\r\n\r\n";
}

// A LAN host that answers every M-SEARCH it hears with LOCATIONs of its choosing (none of
// them its own): started in the calling thread's namespace, bound to `address`.
class LyingResponder {
 public:
  LyingResponder(const std::string& address, std::vector<std::string> locations)
      : locations_(std::move(locations)) {
    socket_ = bound_udp_socket("0.0.0.0", 1900);
    if (socket_ < 0) return;
    ip_mreq join{};
    ::inet_pton(AF_INET, "239.255.255.250", &join.imr_multiaddr);
    ::inet_pton(AF_INET, address.c_str(), &join.imr_interface);
    ::setsockopt(socket_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join);
    timeval wait{0, 200000};
    ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    worker_ = std::thread([this] { answer_searches(); });
  }
  ~LyingResponder() {
    stop_ = true;
    if (worker_.joinable()) worker_.join();
    if (socket_ >= 0) ::close(socket_);
  }
  LyingResponder(const LyingResponder&) = delete;
  LyingResponder& operator=(const LyingResponder&) = delete;

  int searches_answered() const { return answered_.load(); }

 private:
  void answer_searches() {
    char buffer[4096];
    while (!stop_) {
      sockaddr_in from{};
      socklen_t size = sizeof from;
      const auto got = ::recvfrom(socket_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
      if (got <= 0 || std::string_view(buffer, static_cast<std::size_t>(got)).rfind("M-SEARCH", 0) != 0) continue;
      for (const auto& location : locations_) {
        const std::string answer = search_answer(location);
        ::sendto(socket_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), size);
      }
      ++answered_;
    }
  }

  std::vector<std::string> locations_;
  int socket_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread worker_;
};

}  // namespace corvane::net_test
