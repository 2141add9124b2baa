#include "connection_threads.hpp"

#include <sys/socket.h>

namespace corvane::peers {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::uint16_t ConnectionThreads::listen(const std::string& address_text, std::uint16_t port, std::string& error_text) {
  boost::system::error_code error;
  const auto address = asio::ip::make_address(address_text, error);
  if (error) {
    error_text = "bad bind address " + address_text;
    return 0;
  }
  acceptor_.emplace(context_);
  acceptor_->open(address.is_v6() ? tcp::v6() : tcp::v4(), error);
  if (!error) acceptor_->set_option(asio::socket_base::reuse_address(true), error);
  if (!error) acceptor_->bind(tcp::endpoint(address, port), error);
  if (!error) acceptor_->listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    error_text = "cannot listen on " + address_text + ":" + std::to_string(port) + ": " + error.message();
    return 0;
  }
  return acceptor_->local_endpoint().port();
}

void ConnectionThreads::start(std::function<void(Socket)> serve) {
  serve_ = std::move(serve);
  accept_thread_ = std::thread([this] {
    while (!stopping_) {
      boost::system::error_code error;
      tcp::socket socket(context_);
      acceptor_->accept(socket, error);
      if (error) {
        if (stopping_) return;
        continue;
      }
      std::lock_guard lock(mutex_);
      join_ended_threads();
      const auto slot = threads_.emplace(threads_.end());
      // The thread notes its end under the lock, which this loop holds until the slot has it.
      *slot = std::thread([this, slot, socket = std::move(socket)]() mutable {
        serve_(std::move(socket));
        std::lock_guard ended(mutex_);
        ended_.push_back(slot);
      });
    }
  });
}

void ConnectionThreads::join_ended_threads() {
  for (const auto slot : ended_) {
    slot->join();
    threads_.erase(slot);
  }
  ended_.clear();
}

std::optional<ConnectionThreads::Tracked> ConnectionThreads::track(Socket& socket) {
  std::lock_guard lock(mutex_);
  if (stopping_) return std::nullopt;
  open_sockets_.insert(socket.native_handle());
  return std::optional<Tracked>(std::in_place, *this, socket.native_handle());
}

ConnectionThreads::Tracked::~Tracked() {
  std::lock_guard lock(owner_.mutex_);
  owner_.open_sockets_.erase(handle_);
}

void ConnectionThreads::stop() {
  if (stopping_.exchange(true)) return;
  if (acceptor_) {
    boost::system::error_code error;
    // Shutting the listening socket down wakes the blocked accept.
    ::shutdown(acceptor_->native_handle(), SHUT_RDWR);
    acceptor_->close(error);
  }
  if (accept_thread_.joinable()) accept_thread_.join();
  std::list<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    for (const int handle : open_sockets_) ::shutdown(handle, SHUT_RDWR);
    threads.swap(threads_);
  }
  for (auto& thread : threads) thread.join();
  std::lock_guard lock(mutex_);
  ended_.clear();  // they named entries of `threads`, all joined now
}

}  // namespace corvane::peers
