#include "service_subscription.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/result.hpp"
#include "common/thread_name.hpp"
#include "logging/logging.hpp"
#include "service_control/daemon.hpp"
#include "transport/transport_event_delivery.hpp"
#include "transport/transport_areas.hpp"

namespace corvane::app::service_subscription {
namespace {

constexpr std::string_view kTarget = "corvane_connector::service_subscription";
constexpr std::size_t kMaxEventLine = 1024 * 1024;
constexpr std::chrono::seconds kReconnectPause{2};

// The connection that sent "subscribe_events", or why there is none.
Result<fs::UniqueFd> subscribe() {
  const std::string path = daemon::socket_path().string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return fail("connect to daemon socket: socket path too long");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  fs::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return fail(std::string("connect to daemon socket: ") + std::strerror(errno));
  }
  constexpr std::string_view request = "subscribe_events\n";
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t wrote = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return fail(std::string("write subscribe_events: ") + std::strerror(errno));
    sent += static_cast<std::size_t>(wrote);
  }
  return fd;
}

// A line that is no JSON ends the connection; one without a text "event" is skipped. A missing
// payload is given as an empty object.
Status deliver(transport_events::TransportEventDelivery& delivery, std::string_view line) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(line);
  } catch (const nlohmann::json::parse_error& error) {
    return fail(std::string("parse event line: ") + error.what());
  }
  if (!value.is_object() || !value.contains("event") || !value["event"].is_string()) return {};
  delivery.emit_from_ipc_relay(value["event"].get<std::string>(),
                               value.contains("payload") ? value["payload"] : nlohmann::json::object());
  return {};
}

// Reads event lines until the service closes the connection (ok) or a line or read fails.
Status read_events(transport_events::TransportEventDelivery& delivery, int fd) {
  std::string pending;
  char buffer[8 * 1024];
  while (true) {
    const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(std::strerror(errno));
    if (got == 0) return {};
    pending.append(buffer, static_cast<std::size_t>(got));
    std::size_t start = 0;
    std::size_t end;
    while ((end = pending.find('\n', start)) != std::string::npos) {
      if (Status delivered = deliver(delivery, std::string_view(pending).substr(start, end - start)); !delivered) {
        return delivered;
      }
      start = end + 1;
    }
    pending.erase(0, start);
    if (pending.size() > kMaxEventLine) return fail("parse event line: longer than 1 MiB");  // not our service
  }
}

// False when the owner asked to stop during the pause.
bool pause_before_reconnect(const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  (void)wake.wait_for(lock, stop, kReconnectPause, [] { return false; });
  return !stop.stop_requested();
}

void run(const std::stop_token& stop, transport_events::TransportEventDelivery& delivery) {
  thread_name::set_current("service-events");
  // The same failure again and again (a service that went away) is told once, then quietly.
  std::string last_error;
  while (!stop.stop_requested()) {
    Status attempt;
    if (auto connection = subscribe()) {
      // A stop request ends the read at once: the socket is shut, the read sees its end.
      std::stop_callback end_read(stop, [fd = connection->get()] { ::shutdown(fd, SHUT_RDWR); });
      attempt = read_events(delivery, connection->get());
    } else {
      attempt = std::move(connection).error();
    }
    if (stop.stop_requested()) return;
    if (attempt) {
      last_error.clear();
      CORVANE_LOG_INFO(kTarget, "[IPC] transport event subscription ended");
    } else if (attempt.error().message != last_error) {
      last_error = attempt.error().message;
      CORVANE_LOG_WARN(kTarget, "[IPC] transport event subscription error: {} \u2014 retry in 2s", last_error);
    } else {
      CORVANE_LOG_DEBUG(kTarget, "[IPC] transport event subscription error: {} \u2014 retry in 2s", last_error);
    }
    if (!pause_before_reconnect(stop)) return;
  }
}

}  // namespace

ServiceSubscription::ServiceSubscription(std::shared_ptr<transport::TransportAreas> transport)
    : transport_(std::move(transport)),
      thread_([&delivery = transport_->event_delivery()](std::stop_token stop) { run(stop, delivery); }) {}

ServiceSubscription::~ServiceSubscription() {
  thread_.request_stop();
  thread_.join();
}

}  // namespace corvane::app::service_subscription
