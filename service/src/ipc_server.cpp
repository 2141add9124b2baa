#include "ipc_server.hpp"

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "auth/auth_json_read.hpp"
#include "common/asio_runtime.hpp"
#include "common/fs.hpp"
#include "common/utf8.hpp"
#include "ipc_client_slots.hpp"
#include "ipc/event_subscribers.hpp"
#include "ipc/ipc_channel_reset.hpp"
#include "ipc/ipc_client.hpp"
#include "logging/logging.hpp"
#include "service_control/daemon.hpp"
#include "state/app_state_lock.hpp"
#include "transport/transport_event_delivery.hpp"

namespace corvane::service_ipc {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;
using Local = asio::local::stream_protocol;

constexpr std::string_view kIpcServerTarget = "corvane_connector_core::ipc";
constexpr auto kNoThrow = asio::as_tuple(use_awaitable);
// How long the start waits for the first listener to bind before it goes on regardless.
constexpr auto kFirstBindWait = std::chrono::seconds(5);

struct Server {
  Server(runtime::Runtime& runtime_in, IpcContext context_in, std::shared_ptr<EventFanOut> fan_out_in,
         IpcServerLimits limits_in)
      : runtime(runtime_in),
        context(std::move(context_in)),
        fan_out(std::move(fan_out_in)),
        limits(limits_in),
        slots(limits.max_connections) {}

  // Tells the starter once the first listener generation has bound its socket or failed to.
  void note_first_bind_attempt() {
    if (!first_bind_noted.exchange(true)) first_bind.set_value();
  }

  runtime::Runtime& runtime;
  IpcContext context;
  const std::shared_ptr<EventFanOut> fan_out;
  IpcServerLimits limits;
  ClientSlots slots;
  std::promise<void> first_bind;
  std::atomic<bool> first_bind_noted{false};
  ipc_channel_reset::ResetRequestWatch reset_requests;
  // The health probe's pings; two channel failures in a row rebind the listener, a socket file
  // deleted under it among them. The request names the refresh token on disk, so that the
  // rebind's report tells which sign-in it served.
  ipc_health::PingHealth ping_health{[this] {
    reset_requests.request(auth::current_disk_refresh_fp(*context.auth_process).value_or("none"), std::nullopt);
  }, ipc_health::MissingSocket::strike};
  // The replies being worked out or written; the caller keeps a share for its shutdown.
  const std::shared_ptr<RepliesInFlight> replies = std::make_shared<RepliesInFlight>();
};

bool needs_blocking_pool(std::string_view command) {
  return command == "status" || command == "renderers" || command == "tunnel_url" || command == "instance" ||
         command == "prepare_shutdown" || command == "auth_reload" || command == "ensure_fresh_token" ||
         command == "clear_credentials";
}

bool peer_is_this_user(Local::socket& socket) {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return credentials.uid == ::getuid();
}

void close_quietly(Local::socket& socket) {
  error_code ignored;
  socket.shutdown(Local::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// Closes the connection from any thread: on its own strand, if it is still open by then.
std::function<void()> closer_of(const std::shared_ptr<Local::socket>& socket) {
  return [weak = std::weak_ptr<Local::socket>(socket), executor = socket->get_executor()] {
    asio::post(executor, [weak] {
      if (const auto open = weak.lock()) close_quietly(*open);
    });
  };
}

// Writes one subscriber's queued lines on the fan-out thread: whatever is queued goes out in
// one gathered write without waiting. Only a full socket is waited on, and that wait, like
// every other use of the socket object, is made on the socket's own strand.
class EventWriter {
 public:
  EventWriter(std::shared_ptr<Local::socket> socket, std::shared_ptr<EventFanOut> fan_out)
      : socket_(std::move(socket)), fan_out_(std::move(fan_out)) {}

  // The queue reaches its writer through a weak reference: the writer owns the queue, and lives
  // while it has work posted or a wait pending.
  static std::shared_ptr<EventWriter> start(std::shared_ptr<Local::socket> socket, std::shared_ptr<EventFanOut> fan_out) {
    auto writer = std::make_shared<EventWriter>(std::move(socket), std::move(fan_out));
    writer->queue_ = std::make_shared<ipc::SubscriberQueue>(
        ipc::kSubscriberQueueLines, [weak = std::weak_ptr<EventWriter>(writer)] {
          if (auto awake = weak.lock()) wake(awake);
        });
    return writer;
  }

  const std::shared_ptr<ipc::SubscriberQueue>& queue() const { return queue_; }

 private:
  // Any thread. The hand-over goes through the socket's strand: a relayed event is broadcast
  // while its client waits for the answer, and the fan-out thread is woken only after it.
  static void wake(const std::shared_ptr<EventWriter>& writer) {
    asio::post(writer->socket_->get_executor(), [writer] {
      writer->fan_out_->post([writer] { writer->write_queued(writer); });
    });
  }

  // Fan-out thread only, as are the members below the socket and the queue.
  void write_queued(const std::shared_ptr<EventWriter>& self) {
    if (stopped_) return;
    if (queue_->closed()) {
      stop(self);
      return;
    }
    if (waiting_for_room_) return;
    if (next_ == lines_.size()) {
      queue_->take_all(lines_);
      next_ = 0;
      offset_ = 0;
      if (lines_.empty()) return;
    }
    while (next_ < lines_.size()) {
      std::size_t count = 0;
      for (std::size_t index = next_; index < lines_.size() && count < gather_.size(); ++index, ++count) {
        const std::string& line = *lines_[index];
        const std::size_t skip = index == next_ ? offset_ : 0;
        gather_[count] = iovec{const_cast<char*>(line.data()) + skip, line.size() - skip};
      }
      msghdr message{};
      message.msg_iov = gather_.data();
      message.msg_iovlen = count;
      const ssize_t wrote = ::sendmsg(socket_->native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        wait_for_room(self);
        return;
      }
      if (wrote <= 0) {
        queue_->close();
        stop(self);
        return;
      }
      advance(static_cast<std::size_t>(wrote));
    }
    // One batch per turn: the other subscribers' writers go next, so a flood to one subscriber
    // cannot hold up the rest until their queues overflow.
    fan_out_->post([self] { self->write_queued(self); });
  }

  void advance(std::size_t written) {
    while (written > 0) {
      const std::size_t left = lines_[next_]->size() - offset_;
      if (written < left) {
        offset_ += written;
        return;
      }
      written -= left;
      offset_ = 0;
      ++next_;
    }
  }

  void wait_for_room(const std::shared_ptr<EventWriter>& self) {
    waiting_for_room_ = true;
    asio::post(socket_->get_executor(), [self] {
      self->socket_->async_wait(Local::socket::wait_write, [self](const error_code& error) {
        self->fan_out_->post([self, error] {
          self->waiting_for_room_ = false;
          if (error) {
            self->queue_->close();
            self->stop(self);
            return;
          }
          self->write_queued(self);
        });
      });
    });
  }

  // A closed queue ends the whole connection: a dropped laggard's reader stops too, and the
  // socket closes once both sides let go of it.
  void stop(const std::shared_ptr<EventWriter>& self) {
    if (stopped_) return;
    stopped_ = true;
    lines_.clear();
    asio::post(socket_->get_executor(), [self] {
      error_code ignored;
      self->socket_->cancel(ignored);
      self->socket_->shutdown(Local::socket::shutdown_send, ignored);
    });
  }

  const std::shared_ptr<Local::socket> socket_;
  const std::shared_ptr<EventFanOut> fan_out_;
  std::shared_ptr<ipc::SubscriberQueue> queue_;
  std::vector<ipc::EventLine> lines_;  // taken from the queue, written up to next_ and offset_
  std::size_t next_ = 0;
  std::size_t offset_ = 0;
  std::array<iovec, 64> gather_{};
  bool waiting_for_room_ = false;
  bool stopped_ = false;
};

awaitable<void> serve_subscription(std::shared_ptr<Local::socket> socket, std::shared_ptr<EventFanOut> fan_out,
                                   std::shared_ptr<transport_events::TransportEventDelivery> delivery,
                                   std::shared_ptr<ipc::EventSubscribers> subscribers) {
  const auto writer = EventWriter::start(socket, std::move(fan_out));
  const auto& queue = writer->queue();
  const std::uint64_t id = subscribers->register_subscriber(queue);
  CORVANE_LOG_INFO(kIpcServerTarget, "[IPC] GUI subscribed to transport events");
  if (delivery) flush_pending_forwards(*delivery, *subscribers);
  // Lines from a subscriber are read and dropped until it goes away.
  std::array<char, 4096> discard{};
  while (true) {
    auto [error, got] = co_await socket->async_read_some(asio::buffer(discard), kNoThrow);
    if (error) {
      if (error != asio::error::eof) CORVANE_LOG_DEBUG(kIpcServerTarget, "[IPC] client error: {}", error.message());
      break;
    }
  }
  queue->close();
  subscribers->unregister_subscriber(id);
  CORVANE_LOG_INFO(kIpcServerTarget, "[IPC] GUI transport event subscriber disconnected");
}

// How the request line ended: `error` empty with `line_end` one past the line feed; eof with
// bytes for a last line without its line feed; not_found when the limit came first.
struct RequestRead {
  error_code error;
  std::size_t line_end = 0;
};

// Takes what the client has already sent, without waiting: most send their whole line before
// they are accepted, and then need neither a deadline nor another pass through the I/O queue.
// Empty when the line is still on its way.
std::optional<RequestRead> read_ready_request(Local::socket& socket, std::string& received, std::size_t limit) {
  std::array<char, 4096> chunk{};
  std::size_t searched = 0;
  while (true) {
    if (const auto end = received.find('\n', searched); end != std::string::npos) return RequestRead{{}, end + 1};
    searched = received.size();
    if (received.size() >= limit) return RequestRead{asio::error::not_found, 0};
    const ssize_t got = ::recv(socket.native_handle(), chunk.data(), std::min(chunk.size(), limit - received.size()),
                               MSG_DONTWAIT);
    if (got > 0) {
      received.append(chunk.data(), static_cast<std::size_t>(got));
      continue;
    }
    if (got == 0) return RequestRead{asio::error::eof, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return RequestRead{error_code(errno, boost::system::system_category()), 0};
  }
}

// The rest of a line still on its way; a client that sends nothing, or an endless line, is cut
// off at the read limit.
awaitable<RequestRead> await_request(Server& server, const std::shared_ptr<Local::socket>& socket,
                                     std::string& received, ClientHold& hold) {
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  deadline.expires_after(server.limits.request_read_limit);
  deadline.async_wait([socket](const error_code& error) {
    if (!error) close_quietly(*socket);
  });
  if (received.empty()) {
    // Until its first byte the client is one a newcomer may push out at the connection cap.
    auto [error] = co_await socket->async_wait(Local::socket::wait_read, kNoThrow);
    if (error) {
      deadline.cancel();
      co_return RequestRead{error, 0};
    }
    hold.heard_from();
  }
  auto buffer = asio::dynamic_buffer(received, server.limits.max_request_bytes);
  auto [error, line_end] = co_await asio::async_read_until(*socket, buffer, '\n', kNoThrow);
  deadline.cancel();
  co_return RequestRead{error, line_end};
}

// A short reply nearly always fits the socket's buffer: sent at once, the rest awaited.
awaitable<void> write_reply(Local::socket& socket, std::string_view reply) {
  std::size_t sent = 0;
  while (sent < reply.size()) {
    const ssize_t wrote =
        ::send(socket.native_handle(), reply.data() + sent, reply.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (wrote > 0) {
      sent += static_cast<std::size_t>(wrote);
    } else if (wrote < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  if (sent < reply.size()) co_await asio::async_write(socket, asio::buffer(reply.substr(sent)), kNoThrow);
}

// The checks every client passes first: our own user, and room under the connection cap,
// which the oldest client that has sent nothing yet gives up when it is reached.
std::unique_ptr<ClientHold> admit_client(Server& server, const std::shared_ptr<Local::socket>& socket) {
  if (!peer_is_this_user(*socket)) {
    CORVANE_LOG_WARN(kIpcServerTarget, "[IPC] refused a client of another user");
    return nullptr;
  }
  std::unique_ptr<ClientHold> hold = server.slots.admit(closer_of(socket));
  if (!hold) {
    CORVANE_LOG_WARN(kIpcServerTarget, "[IPC] connection limit {} reached \u2014 closing a new client",
                     server.limits.max_connections);
  }
  return hold;
}

// What the accepting thread leaves for a client's own coroutine: its place under the cap, the
// request bytes read so far, or the part of an answer the socket did not take at once.
struct Handoff {
  std::unique_ptr<ClientHold> hold;
  std::string received;
  std::string reply_rest;
};

// A client whose whole request line has already arrived, asking for something answered without
// blocking (ping, version, a relayed event), is served on the accepting thread with no hop to
// another one. Anything else goes on in its own coroutine; nothing is answered twice.
std::optional<Handoff> serve_at_once(Server& server, const std::shared_ptr<Local::socket>& client) {
  Local::socket& socket = *client;
  Handoff handoff;
  handoff.hold = admit_client(server, client);
  if (!handoff.hold) {
    close_quietly(socket);
    return std::nullopt;
  }
  const std::optional<RequestRead> read = read_ready_request(socket, handoff.received, server.limits.max_request_bytes);
  if (read || !handoff.received.empty()) handoff.hold->heard_from();
  if (!read || read->error) return handoff;
  const std::string_view line = std::string_view(handoff.received).substr(0, read->line_end - 1);
  if (!utf8::is_valid_utf8(line)) return handoff;
  const std::string command(trim_request(line));
  std::optional<std::string> from_memory = reply_from_memory(command, server.context);
  if (!from_memory && (command == "subscribe_events" || needs_blocking_pool(command))) return handoff;
  const RepliesInFlight::Hold in_flight(*server.replies);
  Result<std::string> reply = from_memory ? Result<std::string>(std::move(*from_memory))
                                          : dispatch_ipc_command(command, server.context);
  if (!reply) {
    CORVANE_LOG_DEBUG(kIpcServerTarget, "[IPC] client error: {}", reply.error().message);
    close_quietly(socket);
    return std::nullopt;
  }
  std::string out = std::move(reply).value();
  out.push_back('\n');
  ssize_t wrote = 0;
  do {
    wrote = ::send(socket.native_handle(), out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (wrote < 0 && errno == EINTR);
  const bool would_block = wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  if (wrote >= 0 && static_cast<std::size_t>(wrote) < out.size()) {
    handoff.reply_rest = out.substr(static_cast<std::size_t>(wrote));
  } else if (would_block) {
    handoff.reply_rest = std::move(out);
  }
  if (handoff.reply_rest.empty()) {
    close_quietly(socket);
    return std::nullopt;
  }
  return handoff;
}

// A client past admission, from where the accepting thread left it.
awaitable<void> handle_ipc_client(Server& server, std::shared_ptr<Local::socket> socket, Handoff handoff) {
  const std::unique_ptr<ClientHold> hold = std::move(handoff.hold);
  if (!handoff.reply_rest.empty()) {
    const RepliesInFlight::Hold in_flight(*server.replies);
    co_await asio::async_write(*socket, asio::buffer(handoff.reply_rest), kNoThrow);
    close_quietly(*socket);
    co_return;
  }
  std::string received = std::move(handoff.received);
  std::optional<RequestRead> read = read_ready_request(*socket, received, server.limits.max_request_bytes);
  if (read || !received.empty()) hold->heard_from();
  if (!read) read = co_await await_request(server, socket, received, *hold);
  const auto [read_error, line_end] = *read;
  std::string_view line;
  if (!read_error) {
    line = std::string_view(received).substr(0, line_end - 1);
  } else if (read_error == asio::error::eof && !received.empty()) {
    line = received;  // the last line needs no line feed once the client closed its side
  } else if (read_error == asio::error::not_found) {
    co_await write_reply(*socket, "{\"error\":\"request too long\"}\n");
    close_quietly(*socket);
    co_return;
  } else {
    if (read_error != asio::error::eof) CORVANE_LOG_DEBUG(kIpcServerTarget, "[IPC] client error: {}", read_error.message());
    close_quietly(*socket);
    co_return;
  }
  if (!utf8::is_valid_utf8(line)) {
    CORVANE_LOG_DEBUG(kIpcServerTarget, "[IPC] client error: stream did not contain valid UTF-8");
    close_quietly(*socket);
    co_return;
  }
  const std::string_view request = trim_request(line);
  if (request == "subscribe_events") {
    co_await serve_subscription(socket, server.fan_out, server.context.event_delivery, server.context.subscribers);
    co_return;
  }
  // Commands may block briefly on the state lock: off the I/O threads. The work is a named
  // object, not a temporary of the co_await expression: GCC 12 destroys such a temporary's
  // captures twice.
  const RepliesInFlight::Hold in_flight(*server.replies);
  const std::string command(request);
  auto dispatch = [&server, &command] { return dispatch_ipc_command(command, server.context); };
  // Commands that take the state lock, read files or start the shutdown go to the blocking
  // pool; the rest (ping, version, relayed events, unknown lines) are answered here at once.
  std::optional<Result<std::string>> reply;
  if (auto from_memory = reply_from_memory(command, server.context)) {
    reply.emplace(std::move(*from_memory));
  } else if (needs_blocking_pool(command)) {
    reply.emplace(co_await runtime::spawn_blocking(server.runtime, dispatch));
  } else {
    reply.emplace(dispatch());
  }
  if (!*reply) {
    CORVANE_LOG_DEBUG(kIpcServerTarget, "[IPC] client error: {}", reply->error().message);
    close_quietly(*socket);
    co_return;
  }
  std::string out = std::move(*reply).value();
  out.push_back('\n');
  co_await write_reply(*socket, out);
  close_quietly(*socket);
}

// Binds with the socket file private from its first moment: mode set on the socket before the
// bind (Linux takes the file's mode from it), then 0600 on the file for certain.
Result<Local::acceptor> bind_listener(asio::any_io_executor executor, const std::filesystem::path& path) {
  if (Status made = fs::create_private_dirs(path.parent_path()); !made) return std::move(made).error();
  struct stat folder {};
  if (::stat(path.parent_path().c_str(), &folder) == 0 && folder.st_uid == ::getuid() && (folder.st_mode & 077) != 0) {
    ::chmod(path.parent_path().c_str(), 0700);
  }
  Local::acceptor acceptor(executor);
  error_code error;
  acceptor.open(Local(), error);
  if (!error) ::fchmod(acceptor.native_handle(), 0600);
  if (!error) acceptor.bind(Local::endpoint(path.string()), error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return fail(error.message());
  ::chmod(path.c_str(), 0600);
  return acceptor;
}

awaitable<void> accept_loop(Server& server, std::shared_ptr<Local::acceptor> acceptor) {
  auto& io = runtime::io_context(server.runtime);
  while (acceptor->is_open()) {
    auto [error, socket] = co_await acceptor->async_accept(asio::make_strand(io), kNoThrow);
    if (error == asio::error::operation_aborted || !acceptor->is_open()) break;
    if (error) {
      CORVANE_LOG_WARN(kIpcServerTarget, "[IPC] accept error: {}", error.message());
      // Out of descriptors: give the others a moment to close instead of spinning.
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    auto client = std::make_shared<Local::socket>(std::move(socket));
    std::optional<Handoff> handoff = serve_at_once(server, client);
    if (!handoff) continue;
    auto executor = client->get_executor();
    asio::co_spawn(executor, handle_ipc_client(server, std::move(client), std::move(*handoff)), asio::detached);
  }
}

// One generation: success when it ended for a channel reset, the bind error otherwise.
awaitable<Status> run_listener_generation(Server& server) {
  auto executor = co_await asio::this_coro::executor;
  ipc_channel_reset::cleanup_ipc_socket_file();
  const auto path = daemon::socket_path();
  auto bound = bind_listener(executor, path);
  if (!bound) {
    CORVANE_LOG_ERROR(kIpcServerTarget, "[IPC] failed to bind Unix socket {}: {}", path.string(), bound.error().message);
    server.note_first_bind_attempt();
    co_return std::move(bound).error();
  }
  auto acceptor = std::make_shared<Local::acceptor>(std::move(bound).value());
  CORVANE_LOG_INFO(kIpcServerTarget, "[IPC] listening on {}", path.string());
  server.note_first_bind_attempt();
  asio::co_spawn(executor, accept_loop(server, acceptor), asio::detached);
  asio::steady_timer tick(executor);
  while (true) {
    if (server.reset_requests.pending()) break;
    tick.expires_after(server.limits.reset_check_interval);
    co_await tick.async_wait(kNoThrow);
  }
  CORVANE_LOG_WARN(kIpcServerTarget, "[IPC] ipc_channel_reset pending \u2014 recreating Unix listener");
  ipc_channel_reset::cleanup_ipc_socket_file();
  error_code ignored;
  acceptor->close(ignored);
  co_return Status{};
}

awaitable<void> run_supervised_unix_ipc_server(std::shared_ptr<Server> server) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  while (true) {
    const Status ended = co_await run_listener_generation(*server);
    if (ended) {
      if (auto fps = server->reset_requests.take_beacon_fps()) {
        ipc_channel_reset::emit_ipc_channel_reset_beacon(fps->first, fps->second);
      }
      pause.expires_after(server->limits.rebind_after_reset);
    } else {
      CORVANE_LOG_ERROR(kIpcServerTarget, "[IPC] listener generation failed \u2014 retrying in 1s");
      pause.expires_after(server->limits.rebind_after_failed_bind);
    }
    co_await pause.async_wait(kNoThrow);
  }
}

awaitable<void> run_health_probe(runtime::Runtime& runtime, std::shared_ptr<Server> server) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  pause.expires_after(server->limits.probe_start_wait);
  co_await pause.async_wait(kNoThrow);
  while (true) {
    pause.expires_after(server->limits.probe_period);
    co_await pause.async_wait(kNoThrow);
    // The query blocks for up to its reply limit: on the blocking pool. The work holds a plain
    // pointer (this frame keeps the server): g++ 12 destroys a lambda temporary of a co_await
    // expression twice, and a shared_ptr captured there would lose a count at every ping.
    Server* const probed = server.get();
    co_await runtime::spawn_blocking(runtime, [probed] {
      const auto reply = probed->context.auth_process->service_client->query("ping", probed->limits.probe_reply_limit);
      probed->ping_health.observe_query_result("ping", reply ? std::string_view() : std::string_view(reply.error().message),
                                               reply.ok());
    });
  }
}

// One probe a server, on the server's runtime: it ends with the runtime.
void start_ipc_health_probe(runtime::Runtime& runtime, std::shared_ptr<Server> server) {
  runtime::spawn(runtime, "ipc-health-probe",
                 [&runtime, server = std::move(server)] { return run_health_probe(runtime, server); });
}

}  // namespace

void flush_pending_forwards(transport_events::TransportEventDelivery& delivery, ipc::EventSubscribers& subscribers) {
  for (const auto& pending : delivery.take_pending_forward()) {
    (void)subscribers.broadcast_transport_event_text(pending.event, pending.payload_json);
  }
}

RepliesInFlight::Hold::Hold(RepliesInFlight& replies) : replies_(replies) { replies_.count_.fetch_add(1); }
RepliesInFlight::Hold::~Hold() { replies_.count_.fetch_sub(1); }

void RepliesInFlight::wait_for_none(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (count_.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::shared_ptr<const RepliesInFlight> start_ipc_server(runtime::Runtime& runtime, IpcContext context,
                                                        std::shared_ptr<EventFanOut> fan_out,
                                                        IpcServerLimits limits) {
  auto server = std::make_shared<Server>(runtime, std::move(context), std::move(fan_out), limits);
  auto first_bind = server->first_bind.get_future();
  start_ipc_health_probe(runtime, server);
  auto strand = asio::make_strand(runtime::io_context(runtime));
  asio::co_spawn(strand, run_supervised_unix_ipc_server(server), [&runtime](std::exception_ptr error) {
    if (error) runtime.report_panic(error, "ipc-server");
  });
  // The socket listens before the caller goes on to say the service is up: a client that
  // connects on that word must not be refused. A runtime thread cannot wait for its own pool.
  if (!runtime.is_worker_thread()) (void)first_bind.wait_for(kFirstBindWait);
  return server->replies;
}

}  // namespace corvane::service_ipc
