#pragma once
// The listener of a fake peer: binds, accepts, and runs each connection on a thread of its
// own with blocking reads and writes, as small test servers can afford. A connection's thread
// is joined once it has ended, at the next accept, so a client that polls fast does not pile
// up ended threads and their stacks. stop() wakes the accept, shuts down every connection
// still tracked (ending the blocking call it is in) and joins every thread.

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace corvane::peers {

class ConnectionThreads {
 public:
  using Socket = boost::asio::ip::tcp::socket;

  ConnectionThreads() = default;
  ~ConnectionThreads() { stop(); }
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  // Binds and listens; the bound port, or 0 with `error` set.
  std::uint16_t listen(const std::string& address, std::uint16_t port, std::string& error);
  // Starts accepting; each connection runs `serve` on its own thread. `serve` owns the socket
  // and keeps a Tracked registration for it while it may block on it.
  void start(std::function<void(Socket)> serve);
  void stop();
  bool stopping() const { return stopping_.load(); }

  // While alive, stop() shuts the socket down. Made before the socket may block, dropped
  // before the socket is closed.
  class Tracked {
   public:
    Tracked(ConnectionThreads& owner, int handle) : owner_(owner), handle_(handle) {}
    ~Tracked();
    Tracked(const Tracked&) = delete;
    Tracked& operator=(const Tracked&) = delete;

   private:
    ConnectionThreads& owner_;
    int handle_;
  };
  // Nothing once stopping: the connection should end at once.
  std::optional<Tracked> track(Socket& socket);

 private:
  boost::asio::io_context context_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  std::atomic<bool> stopping_{false};
  std::function<void(Socket)> serve_;
  std::thread accept_thread_;
  // Joins the threads whose connections have ended; called with mutex_ held.
  void join_ended_threads();

  std::mutex mutex_;  // guards threads_, ended_ and open_sockets_
  std::list<std::thread> threads_;
  std::vector<std::list<std::thread>::iterator> ended_;  // threads_ entries whose serve_ returned
  std::set<int> open_sockets_;
};

// Reads and writes on the connection give up after `timeout`, so a client that goes silent
// cannot hold its thread forever.
inline void bound_socket_waits(int handle, std::chrono::seconds timeout) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(timeout.count());
  ::setsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
  ::setsockopt(handle, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

}  // namespace corvane::peers
