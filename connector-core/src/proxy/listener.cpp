#include "proxy/listener.hpp"

#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

#include "state/app_state_lock.hpp"
#include "state/app_support_dir.hpp"
#include "net/lan_address.hpp"
#include "proxy/proxy_log.hpp"
#include "proxy/request.hpp"
#include "proxy/routes.hpp"

namespace corvane::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

bool is_descriptor_exhaustion(const boost::system::error_code& error) {
  return error == asio::error::no_descriptors || error.value() == ENFILE || error == asio::error::no_buffer_space ||
         error == asio::error::no_memory;
}

constexpr auto kHaltCheckInterval = std::chrono::milliseconds(200);

// What a reply had sent before the connection went back to its I/O thread.
struct EarlyWrite {
  std::size_t head_and_body = 0;
  std::uint64_t file_bytes = 0;
  int error = 0;  // errno of a failed write, 0 when the client just was not ready
};

// Runs on the blocking pool straight after the route. The socket is non-blocking, so only a
// file read can wait here, which is what that pool is for; a small reply then leaves in one
// go instead of hopping between threads for every piece.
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

struct ConnectionCount {
  explicit ConnectionCount(std::atomic<std::size_t>& count) : count_(count) { count_.fetch_add(1); }
  ~ConnectionCount() { count_.fetch_sub(1); }
  ConnectionCount(const ConnectionCount&) = delete;
  ConnectionCount& operator=(const ConnectionCount&) = delete;
  std::atomic<std::size_t>& count_;
};

}  // namespace

struct ProxyListener::Impl {
  ListenerOptions options;
  std::shared_ptr<const ProxyContext> context;
  asio::io_context io{static_cast<int>(std::max(1u, options.io_threads))};
  asio::thread_pool blocking{std::max(1u, options.blocking_threads)};
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::atomic<std::size_t> open_connections{0};
  std::vector<std::thread> threads;

  Impl(ListenerOptions listener_options, std::shared_ptr<const ProxyContext> shared_context)
      : options(std::move(listener_options)), context(std::move(shared_context)) {}

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> handle_connection(tcp::socket socket);
  asio::awaitable<std::optional<Request>> read_request(tcp::socket& socket);
  asio::awaitable<void> write_reply(tcp::socket& socket, Reply& reply, const Peer& peer, const EarlyWrite& early);
  asio::awaitable<std::uint64_t> send_file(tcp::socket& socket, const FileSlice& slice);
  asio::awaitable<std::uint64_t> relay_source(tcp::socket& socket, BodySource& source);
};

asio::awaitable<void> ProxyListener::Impl::accept_loop() {
  asio::steady_timer pause(io);
  while (acceptor.is_open()) {
    auto [error, socket] = co_await acceptor.async_accept(kUseTuple);
    if (error == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (error) {
      log_line(LogLevel::warn, fmt::format("[Proxy] accept error: {}", error.message()));
      // Out of descriptors: accepting again at once would spin; give connections time to end.
      if (is_descriptor_exhaustion(error)) {
        pause.expires_after(std::chrono::milliseconds(100));
        co_await pause.async_wait(kUseTuple);
      }
      continue;
    }
    if (open_connections.load() >= options.max_connections) {
      boost::system::error_code ignored;
      socket.non_blocking(true, ignored);
      socket.write_some(asio::buffer(kBusy.data(), kBusy.size()), ignored);
      socket.close(ignored);
      continue;
    }
    asio::co_spawn(io, handle_connection(std::move(socket)), asio::detached);
  }
}

asio::awaitable<std::optional<Request>> ProxyListener::Impl::read_request(tcp::socket& socket) {
  std::string received;
  std::array<char, 4096> chunk{};
  asio::steady_timer deadline(socket.get_executor());
  deadline.expires_after(options.request_read_limit);

  const auto read_more = [&]() -> asio::awaitable<std::optional<std::size_t>> {
    auto outcome = co_await (socket.async_read_some(asio::buffer(chunk), kUseTuple) || deadline.async_wait(kUseTuple));
    if (outcome.index() == 1) co_return std::nullopt;  // too slow: no reply at all
    auto [error, count] = std::get<0>(outcome);
    if (error) co_return std::size_t{0};
    co_return count;
  };

  HeadScan scan;
  while (true) {
    scan = scan_request_head(received);
    if (scan.state != HeadScan::State::incomplete) break;
    const auto count = co_await read_more();
    if (!count) co_return std::nullopt;
    if (*count == 0) {
      // The client finished sending without a blank line: route what arrived.
      if (received.empty()) co_return std::nullopt;
      co_return parse_request(received, {});
    }
    received.append(chunk.data(), *count);
  }
  if (scan.state == HeadScan::State::too_large) {
    co_await asio::async_write(socket, asio::buffer(kHeadTooLarge.data(), kHeadTooLarge.size()), kUseTuple);
    co_return std::nullopt;
  }
  const std::string_view head = std::string_view(received).substr(0, scan.head_length);
  const auto body_length = request_body_length(head);
  const auto refuse = [&]() -> asio::awaitable<std::optional<Request>> {
    co_await asio::async_write(socket, asio::buffer(kBadRequest.data(), kBadRequest.size()), kUseTuple);
    co_return std::nullopt;
  };
  if (!body_length) co_return co_await refuse();
  while (received.size() < scan.head_length + *body_length) {
    const auto count = co_await read_more();
    if (!count) co_return std::nullopt;
    // A body cut short is refused rather than read as empty.
    if (*count == 0) co_return co_await refuse();
    received.append(chunk.data(), *count);
  }
  co_return parse_request(head, std::string_view(received).substr(scan.head_length, *body_length));
}

asio::awaitable<std::uint64_t> ProxyListener::Impl::send_file(tcp::socket& socket, const FileSlice& slice) {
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
    // The socket never blocks, but the file may (a slow network share): each step reads on
    // the blocking pool, and waiting for the client happens back on the I/O thread.
    co_await asio::post(blocking, asio::use_awaitable);
    ssize_t count = 0;
    int error_number = 0;
    do {
      count = ::sendfile(socket.native_handle(), slice.file->fd(), &offset, std::min(remaining, kSendfileStep));
      error_number = count < 0 ? errno : 0;
      if (count > 0) {
        sent += static_cast<std::uint64_t>(count);
        remaining -= static_cast<std::uint64_t>(count);
      }
    } while ((count > 0 && remaining > 0) || (count < 0 && error_number == EINTR));
    co_await asio::post(socket.get_executor(), asio::use_awaitable);
    if (remaining == 0) break;
    if (count == 0) break;  // the file became shorter while it was sent
    if (error_number == EAGAIN || error_number == EWOULDBLOCK) {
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

asio::awaitable<std::uint64_t> ProxyListener::Impl::relay_source(tcp::socket& socket, BodySource& source) {
  std::uint64_t sent = 0;
  while (true) {
    co_await asio::post(blocking, asio::use_awaitable);
    Result<std::string> chunk = source.next_chunk();
    co_await asio::post(socket.get_executor(), asio::use_awaitable);
    if (!chunk || chunk->empty()) break;
    auto [error, count] = co_await asio::async_write(socket, asio::buffer(*chunk), kUseTuple);
    sent += count;
    if (error) {
      log_line(LogLevel::debug, fmt::format("[Proxy] client disconnected after {} bytes: {}", sent, error.message()));
      source.cancel();
      break;
    }
  }
  co_return sent;
}

asio::awaitable<void> ProxyListener::Impl::write_reply(tcp::socket& socket, Reply& reply, const Peer& peer,
                                                     const EarlyWrite& early) {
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
    auto [error, count] = co_await asio::async_write(socket, rest, kUseTuple);
    const std::size_t written = early.head_and_body + count;
    body_sent = written > head_size ? written - head_size : 0;
    if (error) {
      if (written < head_size) {
        log_line(LogLevel::warn, fmt::format("[Proxy] connection from {} error: {}", peer.socket_text(), error.message()));
      }
      if (reply.source) reply.source->cancel();
      co_return finish(body_sent);
    }
  }
  body_sent += early.file_bytes;
  if (reply.file) body_sent += co_await send_file(socket, *reply.file);
  if (reply.source) body_sent += co_await relay_source(socket, *reply.source);
  finish(body_sent);
}

asio::awaitable<void> ProxyListener::Impl::handle_connection(tcp::socket socket) {
  ConnectionCount counted(open_connections);
  boost::system::error_code error;
  const auto remote = socket.remote_endpoint(error);
  if (error) co_return;
  Peer peer{remote.address().to_string(), remote.port()};

  std::optional<Request> request = co_await read_request(socket);
  if (!request) co_return;

  // Routes may touch the disk or other modules' stores: they run off the I/O threads.
  co_await asio::post(blocking, asio::use_awaitable);
  Reply reply = handle_request(*context, *request, peer);
  EarlyWrite early;
  if (!reply.error) {
    socket.native_non_blocking(true, error);
    early = write_early(socket.native_handle(), reply);
  }
  co_await asio::post(socket.get_executor(), asio::use_awaitable);
  if (reply.error) {
    log_line(LogLevel::warn, fmt::format("[Proxy] connection from {} error: {}", peer.socket_text(), *reply.error));
  } else {
    co_await write_reply(socket, reply, peer, early);
  }
  socket.shutdown(tcp::socket::shutdown_send, error);
  socket.close(error);
}

ProxyListener::ProxyListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ProxyListener::~ProxyListener() {
  asio::post(impl_->io, [impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
  });
  impl_->io.stop();
  for (auto& thread : impl_->threads) thread.join();
  impl_->blocking.stop();
  impl_->blocking.join();
}

std::uint16_t ProxyListener::port() const { return impl_->port; }
std::size_t ProxyListener::open_connections() const { return impl_->open_connections.load(); }

Result<std::unique_ptr<ProxyListener>> ProxyListener::bind(const ListenerOptions& options,
                                                           std::shared_ptr<const ProxyContext> context) {
  auto impl = std::make_unique<Impl>(options, std::move(context));
  boost::system::error_code error;
  const auto address = asio::ip::make_address(options.bind_address, error);
  if (error) return fail(fmt::format("invalid bind address {}: {}", options.bind_address, error.message()));
  std::string last_error;
  for (std::uint32_t port = options.first_port; port <= options.last_port; ++port) {
    tcp::acceptor acceptor(impl->io);
    const tcp::endpoint endpoint(address, static_cast<std::uint16_t>(port));
    acceptor.open(endpoint.protocol(), error);
    if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(options.listen_backlog, error);
    if (!error) acceptor.non_blocking(true, error);
    if (!error) {
      impl->port = acceptor.local_endpoint().port();
      impl->acceptor = std::move(acceptor);
      break;
    }
    last_error = error.message();
    if (port < options.last_port) {
      log_line(LogLevel::warn, fmt::format("[Proxy] port {} in use, trying {} ({})", port, port + 1, last_error));
    }
  }
  if (impl->port == 0) {
    return fail(fmt::format("failed to bind any port {}-{}: {}", options.first_port, options.last_port, last_error));
  }
  Impl* raw = impl.get();
  asio::co_spawn(raw->io, raw->accept_loop(), asio::detached);
  for (unsigned i = 0; i < std::max(1u, options.io_threads); ++i) {
    raw->threads.emplace_back([raw] {
      // sendfile has no MSG_NOSIGNAL: a client gone mid-reply must end the reply, not the
      // process. SIGPIPE is thread-directed, so blocking it here covers every socket write.
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      raw->io.run();
    });
  }
  return std::unique_ptr<ProxyListener>(new ProxyListener(std::move(impl)));
}

namespace {

struct StartInputs {
  std::mutex mutex;
  ProxyProviders providers;
  bool is_service = false;
  ListenerOptions options;
  bool known = false;
};

StartInputs& start_inputs() {
  static StartInputs inputs;
  return inputs;
}

}  // namespace

std::uint16_t start_proxy(SessionMapHandle sessions, std::span<const std::uint8_t> secret,
                          std::shared_ptr<TunnelUrlHolder> tunnel_url, ProxyProviders providers, bool is_service,
                          const ListenerOptions& options) {
  set_proxy_secret(std::vector<std::uint8_t>(secret.begin(), secret.end()));
  set_tunnel_url_ref(std::move(tunnel_url));
  {
    auto& inputs = start_inputs();
    std::lock_guard lock(inputs.mutex);
    inputs.providers = providers;
    inputs.is_service = is_service;
    inputs.options = options;
    inputs.known = true;
  }
  auto context = std::make_shared<ProxyContext>();
  context->sessions = std::move(sessions);
  context->is_service = is_service;
  context->providers = std::move(providers);
  auto listener = ProxyListener::bind(options, std::move(context));
  if (!listener) {
    log_line(LogLevel::error, fmt::format("[Proxy] {}", listener.error().message));
    log_proxy_startup_not_bound(listener.error().message);
    return 0;
  }
  const std::uint16_t port = (*listener)->port();
  log_line(LogLevel::info, fmt::format("[Proxy] listening on {}:{}", options.bind_address, port));
  set_bound_port(port);
  log_proxy_startup_bound(port);
  refresh_primary_lan_ip();
  if (log_enabled(LogLevel::info)) {
    log_line(LogLevel::info, fmt::format("[Proxy] primary LAN IP at startup: {}", detect_primary_lan_ip()));
  }
  start_lan_ip_monitor();
  // The listener serves until the process ends; it is never closed.
  static std::mutex running_mutex;
  static std::vector<std::unique_ptr<ProxyListener>> running;
  std::lock_guard lock(running_mutex);
  running.push_back(std::move(*listener));
  return port;
}

bool can_serve_transcode(audio::RendererTranscode transcode, bool network_source) {
  // Local files take every conversion; network sources only the one to WAV.
  if (!network_source) return true;
  return transcode == audio::RendererTranscode::FlacToWavLpcm || transcode == audio::RendererTranscode::AacToWavLpcm;
}

bool await_proxy_ready(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (bound_port() != 0) return true;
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
  if (const std::uint16_t bound = bound_port(); bound != 0) return effective_proxy_port(state_port);
  if (state_port != 0) return state_port;
  if (await_proxy_ready(limit)) return bound_port();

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
  {
    auto& inputs = start_inputs();
    std::lock_guard lock(inputs.mutex);
    if (inputs.known) {
      providers = inputs.providers;
      is_service = inputs.is_service;
      options = inputs.options;
    }
  }
  log_line(LogLevel::info, "[Proxy] playback requested HTTPS proxy — starting stream proxy");
  const std::uint16_t port = start_proxy(std::move(sessions), secret, std::move(tunnel), std::move(providers),
                                         is_service, options);
  if (port != 0) {
    auto locked = state.lock();
    if (locked) (*locked)->proxy_port = port;
    return port;
  }
  if (await_proxy_ready(std::chrono::seconds(2))) return bound_port();
  return fail("Proxy not started — timed out waiting for HTTPS stream proxy after boot");
}

void sync_app_state_proxy_port(app_state_lock::AppStateLock& state) {
  const std::uint16_t bound = bound_port();
  if (bound == 0) return;
  auto locked = state.lock();
  if (!locked) return;
  const std::uint16_t state_port = (*locked)->proxy_port;
  if (state_port != 0 && state_port != bound) {
    beacon_proxy_port_advertised_mismatch(state_port, bound, "app_state_sync");
  }
  if (state_port != bound) {
    log_line(LogLevel::info,
             fmt::format("[Proxy] syncing AppState proxy_port {} → live bound port {}", state_port, bound));
    (*locked)->proxy_port = bound;
  }
}

std::uint16_t advertised_stream_proxy_port(app_state_lock::AppStateLock& state) {
  sync_app_state_proxy_port(state);
  if (const std::uint16_t bound = bound_port(); bound != 0) return bound;
  auto locked = state.lock();
  if (!locked) return 0;
  return (*locked)->proxy_port;
}

bool is_local_file_server_healthy() {
  if (bound_port() == 0) return false;
  std::error_code error;
  const auto catalogue = auth::app_support_dir() / "local-core" / "corvane-local.sqlite";
  return std::filesystem::exists(catalogue, error) && !error;
}

}  // namespace corvane::proxy
