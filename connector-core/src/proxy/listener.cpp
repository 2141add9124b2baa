#include "proxy/listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/background_tasks.hpp"
#include "logging/proxy_log.hpp"
#include "net/lan_address.hpp"
#include "proxy/connection_slots.hpp"
#include "proxy/request.hpp"
#include "proxy/routes.hpp"
#include "state/app_state_lock.hpp"
#include "state/app_support_dir.hpp"

namespace corvane::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

bool is_descriptor_exhaustion(int error_number) {
  return error_number == EMFILE || error_number == ENFILE || error_number == ENOBUFS || error_number == ENOMEM;
}

constexpr auto kHaltCheckInterval = std::chrono::milliseconds(200);
constexpr std::size_t kReadStep = 4096;

Peer peer_of(const tcp::endpoint& endpoint) {
  char text[INET6_ADDRSTRLEN] = {};
  if (endpoint.protocol() == tcp::v6()) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(endpoint.data());
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return Peer{text, ntohs(v6->sin6_port)};
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(endpoint.data());
  ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
  return Peer{text, ntohs(v4->sin_port)};
}

// What a reply had sent before the connection went back to its I/O thread.
struct EarlyWrite {
  std::size_t head_and_body = 0;
  std::uint64_t file_bytes = 0;
  int error = 0;  // errno of a failed write, 0 when the client just was not ready
};

// Runs straight after the route. The socket is non-blocking: what the client cannot take yet
// is left for the connection to send when it can; a small reply leaves here in one go.
EarlyWrite write_early(int fd, Reply& reply) {
  EarlyWrite done;
  const std::size_t total = reply.head.size() + reply.body.size();
  while (done.head_and_body < total) {
    iovec parts[2];
    int count = 0;
    if (done.head_and_body < reply.head.size()) {
      parts[count++] = {reply.head.data() + done.head_and_body, reply.head.size() - done.head_and_body};
      parts[count++] = {reply.body.data(), reply.body.size()};
    } else {
      const std::size_t into_body = done.head_and_body - reply.head.size();
      parts[count++] = {reply.body.data() + into_body, reply.body.size() - into_body};
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT | (reply.file ? MSG_MORE : 0));
    if (sent > 0) {
      done.head_and_body += static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) done.error = errno;
    return done;
  }
  if (!reply.file) return done;
  FileSlice& slice = *reply.file;
  while (slice.length > 0) {
    if (slice.halted && slice.halted()) break;
    off_t offset = static_cast<off_t>(slice.offset);
    const ssize_t sent = ::sendfile(fd, slice.file->fd(), &offset, std::min<std::uint64_t>(slice.length, 1 << 20));
    if (sent > 0) {
      slice.offset += static_cast<std::uint64_t>(sent);
      slice.length -= static_cast<std::uint64_t>(sent);
      done.file_bytes += static_cast<std::uint64_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    // A file that became shorter ends the body early; the connection then finds nothing left.
    if (sent == 0) slice.length = 0;
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) done.error = errno;
    break;
  }
  return done;
}

// The reply's body-start callback, once the client's socket has taken `body_bytes` > 0.
void note_body_sent(std::function<void()>& on_body_started, std::uint64_t body_bytes) {
  if (body_bytes == 0 || !on_body_started) return;
  const auto started = std::move(on_body_started);
  on_body_started = nullptr;
  started();
}

std::uint64_t early_body_bytes(const Reply& reply, const EarlyWrite& early) {
  const std::size_t head_size = reply.head.size();
  return (early.head_and_body > head_size ? early.head_and_body - head_size : 0) + early.file_bytes;
}

// Everything the reply holds went out before the client had to read anything.
bool wrote_whole_reply(const Reply& reply, const EarlyWrite& early) {
  return early.error == 0 && early.head_and_body == reply.head.size() + reply.body.size() &&
         (!reply.file || reply.file->length == 0) && !reply.source;
}

// sendfile has no MSG_NOSIGNAL: a client gone mid-reply must end the reply, not the process.
// SIGPIPE is thread-directed, so blocking it on the I/O threads covers every socket write.
void block_pipe_signal_in_this_thread() {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
}

}  // namespace

// Each I/O thread accepts for itself on its own duplicate of the listening socket: a
// connection starts on the thread that took it, with no hand-off between threads.
struct Intake {
  explicit Intake(asio::io_context& io) : acceptor(io), pause(io) {}
  tcp::acceptor acceptor;
  tcp::endpoint peer;
  asio::steady_timer pause;
};

struct ProxyListener::Impl {
  ListenerOptions options;
  std::shared_ptr<const ProxyContext> context;
  ConnectionSlots slots{SlotLimits{options.max_connections, options.per_address_connections}};
  // One context per I/O thread: a connection stays on the thread it was given, so its
  // socket and timer are never touched by two threads at once.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  // After the contexts: their acceptors go first.
  std::vector<std::unique_ptr<Intake>> intakes;
  std::uint16_t port = 0;
  std::vector<std::thread> threads;
  // Commands answered off the I/O threads. Declared after the contexts, so they are joined
  // before a context their replies are posted to goes away.
  runtime::BackgroundTasks deferred_replies;
  runtime::BackgroundTasks lan_watch;

  Impl(ListenerOptions listener_options, std::shared_ptr<const ProxyContext> shared_context)
      : options(std::move(listener_options)), context(std::move(shared_context)) {
    for (unsigned i = 0; i < std::max(1u, options.io_threads); ++i) {
      contexts.push_back(std::make_unique<asio::io_context>(1));
      keep_running.push_back(asio::make_work_guard(*contexts.back()));
      // The reactor's descriptors are made now, not by the first connection.
      tcp::socket reactor_now(*contexts.back());
      asio::steady_timer timers_now(*contexts.back());
    }
  }

  void accept_next(Intake& intake);
  void admit(tcp::socket socket, const tcp::endpoint& endpoint);
  asio::awaitable<void> write_reply(tcp::socket& socket, Reply& reply, const Peer& peer, const EarlyWrite& early,
                                    SlotHold& hold);
  asio::awaitable<std::uint64_t> send_file(tcp::socket& socket, const FileSlice& slice, SlotHold& hold,
                                           std::function<void()>& on_body_started);
  asio::awaitable<std::uint64_t> relay_source(tcp::socket& socket, BodySource& source, SlotHold& hold,
                                              std::function<void()>& on_body_started);
};

namespace {

// One connection from accept to close, on the I/O thread it was given: the head is read,
// parsed once and routed, and a reply that fits the socket at once ends the exchange there.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(ProxyListener::Impl& listener, tcp::socket socket, Peer peer, std::unique_ptr<SlotHold> hold)
      : listener_(listener),
        socket_(std::move(socket)),
        deadline_(socket_.get_executor()),
        peer_(std::move(peer)),
        hold_(std::move(hold)) {}

  void start() {
    deadline_.expires_after(listener_.options.request_read_limit);
    deadline_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
      if (error || self->intake_over_) return;
      // Too slow: no reply at all.
      self->timed_out_ = true;
      boost::system::error_code ignored;
      self->socket_.cancel(ignored);
    });
    read_more();
  }

 private:
  void read_more() {
    const std::size_t held = received_.size();
    received_.resize(held + kReadStep);
    socket_.async_read_some(asio::buffer(received_.data() + held, kReadStep),
                            [self = shared_from_this(), held](const boost::system::error_code& error, std::size_t count) {
                              self->received_.resize(held + (error ? 0 : count));
                              self->on_read(error, count);
                            });
  }

  void on_read(const boost::system::error_code& error, std::size_t count) {
    if (timed_out_) return finish();
    // A read error counts as the end of what the client sends.
    const bool ended = error || count == 0;
    // Shut down to make room for another client: what arrived is no request of its own.
    if (ended && hold_->was_evicted()) return finish();
    if (!head_length_) {
      const HeadScan scan = scan_request_head_from(received_, scanned_);
      scanned_ = received_.size();
      if (scan.state == HeadScan::State::too_large) return refuse(kHeadTooLarge);
      if (scan.state == HeadScan::State::incomplete) {
        if (!ended) return read_more();
        // The client finished sending without a blank line: route what arrived.
        if (received_.empty()) return finish();
        request_ = parse_request(received_, {});
        return run_route();
      }
      head_length_ = scan.head_length;
      request_ = parse_request_head(std::string_view(received_).substr(0, scan.head_length));
      if (!request_->announced_body_length) return refuse(kBadRequest);
    } else if (ended && received_.size() < *head_length_ + *request_->announced_body_length) {
      // A body cut short is refused rather than read as empty.
      return refuse(kBadRequest);
    }
    const std::size_t body_length = *request_->announced_body_length;
    if (received_.size() < *head_length_ + body_length) return read_more();
    attach_request_body(*request_, std::string_view(received_).substr(*head_length_, body_length));
    run_route();
  }

  void end_intake() {
    intake_over_ = true;
    deadline_.cancel();
    hold_->head_complete();
  }

  void refuse(std::string_view reply) {
    end_intake();
    asio::async_write(socket_, asio::buffer(reply.data(), reply.size()),
                      [self = shared_from_this()](const boost::system::error_code&, std::size_t) { self->finish(); });
  }

  void run_route() {
    end_intake();
    received_ = std::string();
    route();
  }

  void route() {
    Reply reply = handle_request(*listener_.context, *request_, peer_);
    request_.reset();
    if (reply.deferred) {
      auto self = shared_from_this();
      const Status started =
          listener_.deferred_replies.spawn("proxy-command", [self, work = std::move(reply.deferred)]() mutable {
            block_pipe_signal_in_this_thread();
            Reply done = work();
            done.deferred = nullptr;
            asio::post(self->socket_.get_executor(),
                       [self, done = std::move(done)]() mutable { self->carry_out(std::move(done)); });
          });
      if (!started) {
        log_line(LogLevel::warn, fmt::format("[Proxy] connection from {} error: {}", peer_.socket_text(),
                                             started.error().message));
        finish();
      }
      return;
    }
    carry_out(std::move(reply));
  }

  void carry_out(Reply reply) {
    if (reply.error) {
      log_line(LogLevel::warn, fmt::format("[Proxy] connection from {} error: {}", peer_.socket_text(), *reply.error));
      return finish();
    }
    const EarlyWrite early = write_early(socket_.native_handle(), reply);
    if (early.error == 0) note_body_sent(reply.on_body_started, early_body_bytes(reply, early));
    if (wrote_whole_reply(reply, early)) {
      if (reply.on_finished) reply.on_finished(early.head_and_body - reply.head.size() + early.file_bytes);
      return finish();
    }
    // The rest waits on the client: back on the connection's I/O thread.
    asio::co_spawn(
        socket_.get_executor(),
        [self = shared_from_this(), reply = std::move(reply), early]() mutable -> asio::awaitable<void> {
          co_await self->listener_.write_reply(self->socket_, reply, self->peer_, early, *self->hold_);
          // The slot is free before the reply lets go of its stream's active count.
          self->finish();
          reply = Reply{};
        },
        asio::detached);
  }

  // Gives the slot back while the descriptor is still ours, then closes. The close sends what
  // is queued and the FIN (no separate shutdown: the descriptor is ours alone, so it would only
  // cost one more system call per request).
  void finish() {
    hold_->release();
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  ProxyListener::Impl& listener_;
  tcp::socket socket_;
  asio::steady_timer deadline_;
  Peer peer_;
  std::unique_ptr<SlotHold> hold_;
  std::string received_;
  std::size_t scanned_ = 0;
  std::optional<std::size_t> head_length_;
  std::optional<Request> request_;
  // Touched only on the connection's I/O thread.
  bool intake_over_ = false;
  bool timed_out_ = false;
};

}  // namespace

void ProxyListener::Impl::accept_next(Intake& intake) {
  intake.acceptor.async_accept(intake.peer, [this, &intake](const boost::system::error_code& error,
                                                            tcp::socket socket) {
    if (error == asio::error::operation_aborted) return;
    if (!error) {
      admit(std::move(socket), intake.peer);
      return accept_next(intake);
    }
    const int error_number = error.value();
    if (error_number == EINTR || error_number == ECONNABORTED) return accept_next(intake);
    log_line(LogLevel::warn, fmt::format("[Proxy] accept error: {}", error.message()));
    // Out of descriptors (or a socket error that would only repeat): accepting again at once
    // would spin; give connections time to end.
    intake.pause.expires_after(std::chrono::milliseconds(is_descriptor_exhaustion(error_number) ? 100 : 10));
    intake.pause.async_wait([this, &intake](const boost::system::error_code& waited) {
      if (!waited) accept_next(intake);
    });
  });
}

void ProxyListener::Impl::admit(tcp::socket socket, const tcp::endpoint& endpoint) {
  Peer peer = peer_of(endpoint);
  const int fd = socket.native_handle();
  ConnectionSlots::Admission admission = slots.admit(peer.address, fd);
  if (!admission.hold) {
    ::send(fd, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return;
  }
  if (admission.evicted_stalled_stream) {
    log_line(LogLevel::info, "[Proxy] connection slots full: closed the stream that waited longest on a client "
                             "holding more than its share");
  }
  // The first reply goes out straight after routing and must never wait on the client.
  boost::system::error_code error;
  socket.native_non_blocking(true, error);
  if (error) {
    admission.hold->release();
    return;
  }
  std::make_shared<Exchange>(*this, std::move(socket), std::move(peer), std::move(admission.hold))->start();
}

// The rest of a file after the first socketful, on the connection's I/O thread: each turn
// sends until the socket is full, then waits for the client (or for a halt).
asio::awaitable<std::uint64_t> ProxyListener::Impl::send_file(tcp::socket& socket, const FileSlice& slice,
                                                             SlotHold& hold, std::function<void()>& on_body_started) {
  boost::system::error_code ignored;
  socket.native_non_blocking(true, ignored);
  off_t offset = static_cast<off_t>(slice.offset);
  std::uint64_t remaining = slice.length;
  std::uint64_t sent = 0;
  constexpr std::uint64_t kSendfileStep = 1 << 20;
  const auto disconnected = [&](std::string_view why) {
    log_line(LogLevel::debug, fmt::format("[Proxy] local file client disconnected after {} bytes: {}", sent, why));
  };
  while (remaining > 0) {
    if (slice.halted && slice.halted()) {
      log_line(LogLevel::debug, fmt::format("[Proxy] local file stream halted after {} bytes", sent));
      break;
    }
    ssize_t count = 0;
    int error_number = 0;
    do {
      count = ::sendfile(socket.native_handle(), slice.file->fd(), &offset, std::min(remaining, kSendfileStep));
      error_number = count < 0 ? errno : 0;
      if (count > 0) {
        sent += static_cast<std::uint64_t>(count);
        remaining -= static_cast<std::uint64_t>(count);
        hold.waiting_for_client(false);
        note_body_sent(on_body_started, sent);
      }
    } while ((count > 0 && remaining > 0) || (count < 0 && error_number == EINTR));
    if (remaining == 0) break;
    if (count == 0) break;  // the file became shorter while it was sent
    if (error_number == EAGAIN || error_number == EWOULDBLOCK) {
      hold.waiting_for_client(true);
      // A client that stopped reading must not keep a halt from being seen.
      asio::steady_timer halt_check(socket.get_executor(), kHaltCheckInterval);
      auto waited = co_await (socket.async_wait(tcp::socket::wait_write, kUseTuple) || halt_check.async_wait(kUseTuple));
      if (waited.index() == 1) continue;
      const auto [error] = std::get<0>(waited);
      if (!error) continue;
      disconnected(error.message());
      break;
    }
    disconnected(std::strerror(error_number));
    break;
  }
  co_return sent;
}

asio::awaitable<std::uint64_t> ProxyListener::Impl::relay_source(tcp::socket& socket, BodySource& source,
                                                                 SlotHold& hold,
                                                                 std::function<void()>& on_body_started) {
  std::uint64_t sent = 0;
  while (true) {
    Result<std::string> chunk = source.next_chunk();
    if (!chunk || chunk->empty()) break;
    // One chunk at a time: a client that stopped reading holds no more than this.
    hold.waiting_for_client(true);
    auto [error, count] = co_await asio::async_write(socket, asio::buffer(*chunk), kUseTuple);
    hold.waiting_for_client(false);
    sent += count;
    note_body_sent(on_body_started, sent);
    if (error) {
      log_line(LogLevel::debug, fmt::format("[Proxy] client disconnected after {} bytes: {}", sent, error.message()));
      source.cancel();
      break;
    }
  }
  co_return sent;
}

asio::awaitable<void> ProxyListener::Impl::write_reply(tcp::socket& socket, Reply& reply, const Peer& peer,
                                                     const EarlyWrite& early, SlotHold& hold) {
  const auto finish = [&](std::uint64_t body_sent) {
    if (reply.on_finished) reply.on_finished(body_sent);
  };
  const std::size_t head_size = reply.head.size();
  std::uint64_t body_sent = early.head_and_body > head_size ? early.head_and_body - head_size : 0;
  if (early.error != 0) {
    const std::string reason = std::strerror(early.error);
    if (early.head_and_body < head_size) {
      log_line(LogLevel::warn, fmt::format("[Proxy] connection from {} error: {}", peer.socket_text(), reason));
    } else {
      log_line(LogLevel::debug,
               fmt::format("[Proxy] client disconnected after {} bytes: {}", body_sent + early.file_bytes, reason));
    }
    if (reply.source) reply.source->cancel();
    co_return finish(body_sent + early.file_bytes);
  }
  const std::size_t total = head_size + reply.body.size();
  if (early.head_and_body < total) {
    std::array<asio::const_buffer, 2> buffers{asio::buffer(reply.head), asio::buffer(reply.body)};
    auto remaining = asio::buffer_sequence_begin(buffers);
    std::vector<asio::const_buffer> rest;
    std::size_t skip = early.head_and_body;
    for (; remaining != asio::buffer_sequence_end(buffers); ++remaining) {
      asio::const_buffer piece = *remaining;
      const std::size_t cut = std::min(skip, piece.size());
      piece += cut;
      skip -= cut;
      if (piece.size() > 0) rest.push_back(piece);
    }
    hold.waiting_for_client(true);
    auto [error, count] = co_await asio::async_write(socket, rest, kUseTuple);
    hold.waiting_for_client(false);
    const std::size_t written = early.head_and_body + count;
    body_sent = written > head_size ? written - head_size : 0;
    note_body_sent(reply.on_body_started, body_sent);
    if (error) {
      if (written < head_size) {
        log_line(LogLevel::warn, fmt::format("[Proxy] connection from {} error: {}", peer.socket_text(), error.message()));
      }
      if (reply.source) reply.source->cancel();
      co_return finish(body_sent);
    }
  }
  body_sent += early.file_bytes;
  if (reply.file) body_sent += co_await send_file(socket, *reply.file, hold, reply.on_body_started);
  if (reply.source) body_sent += co_await relay_source(socket, *reply.source, hold, reply.on_body_started);
  finish(body_sent);
}

ProxyListener::ProxyListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ProxyListener::~ProxyListener() {
  for (auto& io : impl_->contexts) io->stop();
  for (auto& thread : impl_->threads) thread.join();
}

std::uint16_t ProxyListener::port() const { return impl_->port; }
std::size_t ProxyListener::open_connections() const { return impl_->slots.open_connections(); }
std::size_t ProxyListener::stalled_streams_closed() const { return impl_->slots.evictions(); }
std::size_t ProxyListener::idle_connections_closed() const { return impl_->slots.intake_evictions(); }

void ProxyListener::watch_lan_addresses(std::chrono::milliseconds interval) {
  const auto started = impl_->lan_watch.spawn(
      "lan-address-watch",
      [interval, address = impl_->context->lan_address](std::stop_token stop) { address->watch(stop, interval); });
  if (!started) log_line(LogLevel::warn, fmt::format("[Proxy] LAN address watch not started: {}", started.error().message));
}

namespace {

// A listening socket on the address and port, or the reason there is none.
Result<int> open_listening_socket(const asio::ip::address& address, std::uint16_t port, int backlog) {
  const tcp::endpoint endpoint(address, port);
  const int fd = ::socket(address.is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::strerror(errno));
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0 || ::listen(fd, backlog) != 0) {
    // Worded as the system words it, e.g. "Address already in use".
    const std::string reason = std::strerror(errno);
    ::close(fd);
    return fail(reason);
  }
  return fd;
}

std::uint16_t bound_port_of(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

}  // namespace

Result<std::unique_ptr<ProxyListener>> ProxyListener::bind(const ListenerOptions& options,
                                                           std::shared_ptr<const ProxyContext> context) {
  auto impl = std::make_unique<Impl>(options, std::move(context));
  boost::system::error_code error;
  const auto address = asio::ip::make_address(options.bind_address, error);
  if (error) return fail(fmt::format("invalid bind address {}: {}", options.bind_address, error.message()));
  std::string last_error;
  int listen_fd = -1;
  for (std::uint32_t port = options.first_port; port <= options.last_port; ++port) {
    auto listening = open_listening_socket(address, static_cast<std::uint16_t>(port), options.listen_backlog);
    if (listening) {
      listen_fd = *listening;
      impl->port = bound_port_of(listen_fd);
      break;
    }
    last_error = listening.error().message;
    if (port < options.last_port) {
      log_line(LogLevel::warn, fmt::format("[Proxy] port {} in use, trying {} ({})", port, port + 1, last_error));
    }
  }
  if (impl->port == 0) {
    return fail(fmt::format("failed to bind any port {}-{}: {}", options.first_port, options.last_port, last_error));
  }
  for (auto& io : impl->contexts) {
    auto intake = std::make_unique<Intake>(*io);
    const int own_fd = ::fcntl(listen_fd, F_DUPFD_CLOEXEC, 0);
    if (own_fd >= 0) intake->acceptor.assign(address.is_v6() ? tcp::v6() : tcp::v4(), own_fd, error);
    if (own_fd < 0 || error) {
      const std::string reason = own_fd < 0 ? std::strerror(errno) : error.message();
      if (own_fd >= 0) ::close(own_fd);
      ::close(listen_fd);
      return fail(fmt::format("cannot start the listener: {}", reason));
    }
    impl->intakes.push_back(std::move(intake));
  }
  ::close(listen_fd);
  Impl* raw = impl.get();
  for (std::size_t i = 0; i < raw->contexts.size(); ++i) {
    raw->accept_next(*raw->intakes[i]);
    raw->threads.emplace_back([context = raw->contexts[i].get()] {
      block_pipe_signal_in_this_thread();
      context->run();
    });
  }
  return std::unique_ptr<ProxyListener>(new ProxyListener(std::move(impl)));
}

std::uint16_t start_proxy(ProxyRuntime& runtime, SessionMapHandle sessions, std::span<const std::uint8_t> secret,
                          std::shared_ptr<TunnelUrlHolder> tunnel_url, ProxyProviders providers, bool is_service,
                          const ListenerOptions& options) {
  set_proxy_secret(std::vector<std::uint8_t>(secret.begin(), secret.end()));
  set_tunnel_url_ref(std::move(tunnel_url));
  {
    std::lock_guard lock(runtime.mutex);
    runtime.start_inputs = ProxyStartInputs{providers, is_service, options};
  }
  if (providers.plan_startup) {
    if (const auto refusal = providers.plan_startup()) {
      log_line(LogLevel::error, fmt::format("[Proxy] SPLIT-BRAIN REFUSED: {}", *refusal));
      write_beacon("error", "Proxy", "split_brain_refused", {{"detail", *refusal}});
      log_proxy_startup_not_bound(*refusal);
      return 0;
    }
  }
  auto context = std::make_shared<ProxyContext>();
  context->sessions = std::move(sessions);
  context->is_service = is_service;
  context->providers = std::move(providers);
  context->stream_halts = runtime.stream_halts;
  context->handed_streams = runtime.handed_streams;
  context->session_watches = runtime.session_watches;
  context->fetch_telemetry = runtime.fetch_telemetry;
  context->lan_address = runtime.lan_address;
  context->bound_port = runtime.bound_port;
  context->upstream_opener = http_client_upstream_opener(runtime.lan_address);
  auto listener = ProxyListener::bind(options, std::move(context));
  if (!listener) {
    log_line(LogLevel::error, fmt::format("[Proxy] {}", listener.error().message));
    log_proxy_startup_not_bound(listener.error().message);
    return 0;
  }
  const std::uint16_t port = (*listener)->port();
  log_line(LogLevel::info, fmt::format("[Proxy] listening on {}:{}", options.bind_address, port));
  runtime.bound_port->set(port);
  log_proxy_startup_bound(port);
  runtime.lan_address->refresh();
  if (log_enabled(LogLevel::info)) {
    log_line(LogLevel::info, fmt::format("[Proxy] primary LAN IP at startup: {}", runtime.lan_address->primary()));
  }
  std::lock_guard lock(runtime.mutex);
  // The first listener watches the LAN addresses for as long as the runtime lasts.
  if (runtime.running.empty()) (*listener)->watch_lan_addresses();
  runtime.running.push_back(std::move(*listener));
  return port;
}

bool can_serve_transcode(audio::RendererTranscode transcode, bool network_source) {
  // Local files take every conversion; network sources only the one to WAV.
  if (!network_source) return true;
  return transcode == audio::RendererTranscode::FlacToWavLpcm || transcode == audio::RendererTranscode::AacToWavLpcm;
}

bool await_proxy_ready(const BoundPort& bound, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (bound.get() != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Result<std::uint16_t> ensure_proxy_ready_for_playback(app_state_lock::AppStateLock& state,
                                                      std::chrono::milliseconds limit) {
  std::uint16_t state_port = 0;
  {
    auto locked = state.lock();
    if (!locked) return locked.error();
    state_port = (*locked)->proxy_port;
  }
  const BoundPort& bound = *runtime_of(state).bound_port;
  if (bound.get() != 0) return effective_proxy_port(bound, state_port);
  if (state_port != 0) return state_port;
  if (await_proxy_ready(bound, limit)) return bound.get();

  SessionMapHandle sessions;
  std::shared_ptr<TunnelUrlHolder> tunnel;
  std::vector<std::uint8_t> secret;
  {
    auto locked = state.lock();
    if (!locked) return locked.error();
    sessions = (*locked)->proxy_sessions;
    tunnel = (*locked)->tunnel_url;
    secret.assign((*locked)->boot_random_bytes.begin(), (*locked)->boot_random_bytes.end());
  }
  ProxyProviders providers;
  bool is_service = false;
  ListenerOptions options;
  auto& runtime = runtime_of(state);
  {
    std::lock_guard lock(runtime.mutex);
    if (runtime.start_inputs) {
      providers = runtime.start_inputs->providers;
      is_service = runtime.start_inputs->is_service;
      options = runtime.start_inputs->options;
    }
  }
  log_line(LogLevel::info, "[Proxy] playback requested HTTPS proxy — starting stream proxy");
  const std::uint16_t port = start_proxy(runtime, std::move(sessions), secret, std::move(tunnel), std::move(providers),
                                         is_service, options);
  if (port != 0) {
    auto locked = state.lock();
    if (locked) (*locked)->proxy_port = port;
    return port;
  }
  if (await_proxy_ready(bound, std::chrono::seconds(2))) return bound.get();
  return fail("Proxy not started — timed out waiting for HTTPS stream proxy after boot");
}

void sync_app_state_proxy_port(app_state_lock::AppStateLock& state) {
  const std::uint16_t bound = runtime_of(state).bound_port->get();
  if (bound == 0) return;
  auto locked = state.lock();
  if (!locked) return;
  const std::uint16_t state_port = (*locked)->proxy_port;
  if (state_port != 0 && state_port != bound) {
    beacon_proxy_port_advertised_mismatch(runtime_of(state).port_mismatch_beacon, state_port, bound, "app_state_sync");
  }
  if (state_port != bound) {
    log_line(LogLevel::info,
             fmt::format("[Proxy] syncing AppState proxy_port {} → live bound port {}", state_port, bound));
    (*locked)->proxy_port = bound;
  }
}

std::uint16_t advertised_stream_proxy_port(app_state_lock::AppStateLock& state) {
  sync_app_state_proxy_port(state);
  if (const std::uint16_t bound = runtime_of(state).bound_port->get(); bound != 0) return bound;
  auto locked = state.lock();
  if (!locked) return 0;
  return (*locked)->proxy_port;
}

bool is_local_file_server_healthy(const BoundPort& bound) {
  if (bound.get() == 0) return false;
  std::error_code error;
  const auto catalogue = auth::app_support_dir() / "local-core" / "corvane-local.sqlite";
  return std::filesystem::exists(catalogue, error) && !error;
}

}  // namespace corvane::proxy
