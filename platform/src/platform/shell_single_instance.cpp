// Single-instance hand-off over a Unix socket in a private (0700) folder. A session bus is not
// needed (there is often none under Xvfb), and the folder's mode keeps other users away; the
// running instance still checks that a caller is this user running this program before it
// acts on what the caller sends. It answers "raised" once its handler ran, or "exiting" when
// it is ending (its handler ended it, or an exit was already asked for): the new launch then
// waits for the socket to be given up and takes over, so a launch never hands over to an
// instance that is going away.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <glib-unix.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "platform/shell_private.hpp"

namespace corvane::platform::shell {
namespace {

constexpr const char* kSocketName = "shell-instance.sock";
constexpr std::size_t kMaxHandOffBytes = 64 * 1024;
constexpr int kHandOffTimeoutMs = 3000;
constexpr std::string_view kRaisedReply = "raised\n";
constexpr std::string_view kExitingReply = "exiting\n";
constexpr auto kExitingInstanceWait = std::chrono::seconds(10);
constexpr auto kTakeOverPoll = std::chrono::milliseconds(50);

enum class HandOffReply { Raised, Exiting };

std::string errno_text() { return std::strerror(errno); }

std::string read_link(const std::string& path) {
  char buffer[4096];
  const ssize_t length = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
  return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
}

// Socket paths are limited to 107 bytes; a deeper data directory is reached through an open
// descriptor of it, "/proc/self/fd/N/<name>", which binds and connects to the same file.
Result<sockaddr_un> socket_address(const std::filesystem::path& socket_path, int& dir_fd) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  auto text = socket_path.string();
  if (text.size() >= sizeof address.sun_path) {
    const std::filesystem::path dir = socket_path.parent_path();
    if (dir_fd < 0) dir_fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return fail("single-instance data directory: " + errno_text());
    text = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + socket_path.filename().string();
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// Sends this launch's arguments to the running instance and waits for its answer.
Result<HandOffReply> hand_over(int fd, const std::vector<std::string>& args) {
  std::error_code error;
  const auto cwd = std::filesystem::current_path(error);
  const std::string message =
      nlohmann::json{{"args", args}, {"cwd", error ? std::string() : cwd.string()}}.dump(
          -1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::size_t sent = 0;
  while (sent < message.size()) {
    const ssize_t count = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return fail("hand-off to the running instance failed: " + errno_text());
    sent += static_cast<std::size_t>(count);
  }
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buffer[16];
  for (;;) {
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, kHandOffTimeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(count));
    if (reply.size() >= kExitingReply.size()) break;
  }
  if (reply == kRaisedReply) return HandOffReply::Raised;
  if (reply == kExitingReply) return HandOffReply::Exiting;
  return fail("the running instance did not accept the hand-off");
}

struct HandOffClient {
  std::weak_ptr<ShellCore> shell;
  int fd = -1;
  std::string received;
  guint watch = 0;
  guint timeout = 0;
};

void drop_client(HandOffClient* client) {
  if (client->watch != 0) g_source_remove(client->watch);
  if (client->timeout != 0) g_source_remove(client->timeout);
  ::close(client->fd);
  delete client;
}

void finish_client(HandOffClient* client) {
  auto shell = client->shell.lock();
  auto parsed = corvane::json::parse_strict(client->received, kMaxHandOffBytes);
  std::vector<std::string> args;
  std::string cwd;
  bool readable = parsed && parsed->is_object();
  if (readable) {
    try {
      args = parsed->at("args").get<std::vector<std::string>>();
      cwd = parsed->value("cwd", std::string());
    } catch (const nlohmann::json::exception&) {
      readable = false;
    }
  }
  client->watch = 0;  // the readable source ends by returning G_SOURCE_REMOVE
  if (!readable) {
    log_line(tracing::Level::Warn, "[SingleInstance] ignoring an unreadable hand-off");
    drop_client(client);
    return;
  }
  // The handler decides first: it may end this instance, and then the launch must take over.
  if (shell && shell->second_instance_handler && !shell->exit_requested.load()) {
    shell->second_instance_handler(shell->handle(), std::move(args), std::move(cwd));
  }
  const std::string_view reply = !shell || shell->exit_requested.load() ? kExitingReply : kRaisedReply;
  (void)::send(client->fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  drop_client(client);
}

gboolean on_client_timeout(gpointer data) {
  auto* client = static_cast<HandOffClient*>(data);
  client->timeout = 0;
  log_line(tracing::Level::Warn, "[SingleInstance] hand-off timed out");
  drop_client(client);
  return G_SOURCE_REMOVE;
}

gboolean on_client_readable(gint, GIOCondition, gpointer data) {
  auto* client = static_cast<HandOffClient*>(data);
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::recv(client->fd, buffer, sizeof buffer, 0);
    if (count > 0) {
      client->received.append(buffer, static_cast<std::size_t>(count));
      if (client->received.size() > kMaxHandOffBytes) {
        client->watch = 0;
        drop_client(client);
        return G_SOURCE_REMOVE;
      }
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
    break;  // end of stream or error: the message is complete
  }
  finish_client(client);
  return G_SOURCE_REMOVE;
}

// Only this user running this very program may hand over.
bool peer_is_our_program(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  if (credentials.uid != ::geteuid()) return false;
  const auto ours = read_link("/proc/self/exe");
  const auto theirs = read_link("/proc/" + std::to_string(credentials.pid) + "/exe");
  return !ours.empty() && ours == theirs;
}

gboolean on_accept(gint listen_fd, GIOCondition, gpointer data) {
  auto* shell = static_cast<ShellCore*>(data);
  const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return G_SOURCE_CONTINUE;
  if (!peer_is_our_program(fd)) {
    log_line(tracing::Level::Warn, "[SingleInstance] refused a hand-off from another program or user");
    ::close(fd);
    return G_SOURCE_CONTINUE;
  }
  auto* client = new HandOffClient();
  client->shell = shell->weak_from_this();
  client->fd = fd;
  client->watch = g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                on_client_readable, client);
  client->timeout = g_timeout_add(kHandOffTimeoutMs, on_client_timeout, client);
  return G_SOURCE_CONTINUE;
}

}  // namespace

Result<bool> ShellCore::claim_or_hand_over() {
  instance_socket_path = instance_socket_setting.empty() ? data_dir / kSocketName : instance_socket_setting;
  if (auto made = corvane::fs::create_private_dirs(instance_socket_path.parent_path()); !made) return made.error();
  auto address = socket_address(instance_socket_path, instance_dir_fd);
  if (!address) return address.error();

  const auto deadline = std::chrono::steady_clock::now() + kExitingInstanceWait;
  bool waiting_for_exit = false;
  while (true) {
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0) return fail("single-instance socket: " + errno_text());
    if (::connect(client, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
      if (waiting_for_exit) {
        ::close(client);
        if (std::chrono::steady_clock::now() >= deadline) {
          return fail("single-instance socket: the running instance did not exit");
        }
        std::this_thread::sleep_for(kTakeOverPoll);
        continue;
      }
      auto handed = hand_over(client, launch_args);
      ::close(client);
      if (!handed) return handed.error();
      if (*handed == HandOffReply::Raised) return true;
      log_line(tracing::Level::Info, "[SingleInstance] the running instance is exiting \u2014 waiting to take over");
      waiting_for_exit = true;
      continue;
    }
    const int connect_error = errno;
    ::close(client);
    if (connect_error != ECONNREFUSED && connect_error != ENOENT) {
      return fail("single-instance socket: " + std::string(std::strerror(connect_error)));
    }

    // Nobody listens: a socket left by an ended instance may be replaced, anything else not.
    struct stat info {};
    if (::lstat(instance_socket_path.c_str(), &info) == 0) {
      if (!S_ISSOCK(info.st_mode)) {
        return fail("single-instance path is not a socket: " + instance_socket_path.string());
      }
      ::unlink(instance_socket_path.c_str());
    }
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (server < 0) return fail("single-instance socket: " + errno_text());
    const mode_t previous_mask = ::umask(0077);
    const int bound = ::bind(server, reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
    const int bind_error = errno;
    ::umask(previous_mask);
    if (bound != 0) {
      ::close(server);
      // Another launch won the race: hand over to it, or wait for it if it is exiting.
      if (bind_error == EADDRINUSE && std::chrono::steady_clock::now() < deadline) continue;
      return fail("single-instance bind: " + std::string(std::strerror(bind_error)));
    }
    if (::listen(server, 8) != 0) {
      const auto text = errno_text();
      ::close(server);
      return fail("single-instance listen: " + text);
    }
    instance_socket = server;
    instance_watch = g_unix_fd_add(server, G_IO_IN, on_accept, this);
    return false;
  }
}

void ShellCore::close_instance_socket() {
  if (instance_watch != 0) {
    g_source_remove(instance_watch);
    instance_watch = 0;
  }
  if (instance_socket >= 0) {
    ::close(instance_socket);
    instance_socket = -1;
    ::unlink(instance_socket_path.c_str());
  }
  if (instance_dir_fd >= 0) {
    ::close(instance_dir_fd);
    instance_dir_fd = -1;
  }
}

}  // namespace corvane::platform::shell
