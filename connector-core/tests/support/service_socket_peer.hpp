#pragma once
// Stand-ins for the background service as the other program sees it: a listening socket at the
// service's path that answers one connection, and a live process whose executable is named
// "corvane-service".

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "service_control/daemon.hpp"

namespace corvane::service_test {

// A socket listening at the service's path, as the service's own would.
inline int listen_at_service_socket() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = daemon::socket_path().string();
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  std::filesystem::create_directories(daemon::socket_path().parent_path());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  EXPECT_EQ(::listen(fd, 8), 0);
  return fd;
}

// Wakes the thread blocked in accept on `fd`, joins it and removes the socket.
inline void close_service_socket(int fd, std::thread& accepting) {
  ::shutdown(fd, SHUT_RDWR);
  if (accepting.joinable()) accepting.join();
  ::close(fd);
  std::filesystem::remove(daemon::socket_path());
}

// Answers the first connection with `reply` and keeps its request line; never answers when
// `reply` is empty.
class SocketPeer {
 public:
  explicit SocketPeer(std::string reply) : reply_(std::move(reply)) {
    fd_ = listen_at_service_socket();
    if (!reply_.empty()) {
      thread_ = std::thread([this] {
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        char buffer[256];
        const ssize_t got = ::read(client, buffer, sizeof(buffer));
        {
          std::lock_guard lock(mutex_);
          if (got > 0) request_.assign(buffer, static_cast<std::size_t>(got));
        }
        const std::string line = reply_ + "\n";
        (void)::write(client, line.data(), line.size());
        ::close(client);
      });
    }
  }
  ~SocketPeer() {
    close_service_socket(fd_, thread_);
  }
  SocketPeer(const SocketPeer&) = delete;
  SocketPeer& operator=(const SocketPeer&) = delete;

  // What the one client sent, once it has been read.
  std::string request() const {
    std::lock_guard lock(mutex_);
    return request_;
  }

 private:
  std::string reply_;
  int fd_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;  // guards request_
  std::string request_;
};

// Takes the first connection and never answers it; measures how long the client waited for a
// reply before it hung up.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = listen_at_service_socket();
    thread_ = std::thread([this] {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      const auto accepted = std::chrono::steady_clock::now();
      // The client shuts its sending side at once; the hang-up is its close.
      pollfd hang_up{client, 0, 0};
      while (::poll(&hang_up, 1, 30'000) == 0 || (hang_up.revents & POLLHUP) == 0) {
        if (std::chrono::steady_clock::now() - accepted > std::chrono::seconds(30)) break;
      }
      {
        std::lock_guard lock(mutex_);
        if (hang_up.revents & POLLHUP) waited_ = std::chrono::steady_clock::now() - accepted;
      }
      ::close(client);
    });
  }
  ~SilentPeer() {
    close_service_socket(fd_, thread_);
  }
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  // How long the client stayed connected, once it has hung up.
  std::optional<std::chrono::steady_clock::duration> waited() const {
    std::lock_guard lock(mutex_);
    return waited_;
  }

 private:
  int fd_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;  // guards waited_
  std::optional<std::chrono::steady_clock::duration> waited_;
};

// Polls every 10 ms for up to 5 s.
template <typename Condition>
bool wait_until(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A sleeping process run from a copy of `sleep` named `name` in `folder`: named
// "corvane-service" it is this user's service to every test of process identity.
class NamedSleeper {
 public:
  NamedSleeper(const std::filesystem::path& folder, const std::string& name) {
    std::filesystem::create_directories(folder);
    const auto program = folder / name;
    std::filesystem::copy_file("/bin/sleep", program, std::filesystem::copy_options::overwrite_existing);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(program.c_str(), name.c_str(), "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~NamedSleeper() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  NamedSleeper(const NamedSleeper&) = delete;
  NamedSleeper& operator=(const NamedSleeper&) = delete;

  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

 private:
  pid_t pid_ = -1;
};

}  // namespace corvane::service_test
