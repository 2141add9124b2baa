#include "ipc/ipc_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/fs.hpp"
#include "common/utf8.hpp"
#include "state/app_support_dir.hpp"

namespace corvane::ipc {
namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

Result<fs::UniqueFd> connect_unix(const std::filesystem::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = socket.string();
  if (text.size() >= sizeof(address.sun_path)) {
    return fail(fmt::format("connect to daemon socket: socket path too long ({} bytes)", text.size()));
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  fs::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return fail(fmt::format("connect to daemon socket: {}", std::strerror(errno)));
  }
  return fd;
}

}  // namespace

Result<std::string> exchange_line(const std::filesystem::path& socket, std::string_view command,
                                  std::chrono::milliseconds reply_limit) {
  auto connected = connect_unix(socket);
  if (!connected) return std::move(connected).error();
  fs::UniqueFd fd = std::move(connected).value();
  std::string request(command);
  request.push_back('\n');
  // MSG_NOSIGNAL: a service that went away must not end this process with SIGPIPE.
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t wrote = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      return fail(fmt::format("write to daemon: {}", wrote == 0 ? "wrote zero bytes" : std::strerror(errno)));
    }
    sent += static_cast<std::size_t>(wrote);
  }
  if (::shutdown(fd.get(), SHUT_WR) != 0) return fail(fmt::format("shutdown write: {}", std::strerror(errno)));

  const auto deadline = Clock::now() + reply_limit;
  std::string received;
  std::array<char, 8192> buffer{};
  while (true) {
    if (const auto end = received.find('\n'); end != std::string::npos) {
      received.resize(end);
      break;
    }
    if (received.size() > kMaxReplyBytes) return fail("daemon response too long");
    pollfd wait{fd.get(), POLLIN, 0};
    const int ready = ::poll(&wait, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return fail("daemon response timed out");
    if (ready < 0) return fail(std::strerror(errno));
    const ssize_t got = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(std::strerror(errno));
    if (got == 0) {
      // A final line without its line feed still counts once the service has closed.
      if (received.empty()) return fail("no response from daemon");
      break;
    }
    received.append(buffer.data(), static_cast<std::size_t>(got));
  }
  if (!received.empty() && received.back() == '\r') received.pop_back();
  if (!utf8::is_valid_utf8(received)) return fail("stream did not contain valid UTF-8");
  return received;
}

void ServiceClient::observe_replies(std::function<void(std::string_view command)> observer) {
  std::lock_guard lock(observer_mutex_);
  observer_ = std::move(observer);
}

Result<nlohmann::json> ServiceClient::query(std::string_view command, std::chrono::milliseconds reply_limit) const {
  Result<nlohmann::json> result = [&]() -> Result<nlohmann::json> {
    auto line = exchange_line(auth::app_support_dir() / "corvane.sock", command, reply_limit);
    if (!line) return std::move(line).error();
    nlohmann::json value = nlohmann::json::parse(line.value(), nullptr, false);
    if (value.is_discarded()) {
      return fail(fmt::format("parse daemon response: invalid JSON: {}", line.value().substr(0, 80)));
    }
    return value;
  }();
  if (result) {
    std::function<void(std::string_view)> observer;
    {
      std::lock_guard lock(observer_mutex_);
      observer = observer_;
    }
    if (observer) observer(command);
  }
  return result;
}

bool is_ipc_channel_error(std::string_view error_text) {
  const std::string lowered = ascii::lower(error_text);
  for (const std::string_view phrase : {"ipc_channel_unavailable", "timed out", "connect to daemon", "named pipe",
                                        "no response from daemon", "write to daemon"}) {
    if (lowered.find(phrase) != std::string::npos) return true;
  }
  return false;
}

bool is_service_socket_missing(std::string_view error_text) {
  static const std::string missing = fmt::format("connect to daemon socket: {}", std::strerror(ENOENT));
  return error_text == missing;
}

}  // namespace corvane::ipc
