#include "service_subscription.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/thread_name.hpp"
#include "logging/logging.hpp"
#include "service_control/daemon.hpp"
#include "state/app_state_lock.hpp"
#include "transport/transport_event_delivery.hpp"
#include "transport/transport_listener.hpp"

namespace corvane::app::service_subscription {
namespace {

constexpr std::string_view kTarget = "corvane_connector::service_subscription";
constexpr std::size_t kMaxEventLine = 1024 * 1024;
constexpr std::chrono::seconds kReconnectPause{1};

fs::UniqueFd subscribe() {
  const std::string path = daemon::socket_path().string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return {};
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  fs::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return {};
  constexpr std::string_view request = "subscribe_events\n";
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return {};
  return fd;
}

void deliver(transport_events::TransportEventDelivery& delivery, std::string_view line) {
  const nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
  if (!value.is_object() || !value.contains("event") || !value["event"].is_string()) return;
  delivery.emit_from_ipc_relay(value["event"].get<std::string>(),
                               value.contains("payload") ? value["payload"] : nlohmann::json(nullptr));
}

// Reads event lines until the service closes the connection.
void read_events(transport_events::TransportEventDelivery& delivery, int fd) {
  std::string pending;
  char buffer[16 * 1024];
  while (true) {
    const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    pending.append(buffer, static_cast<std::size_t>(got));
    std::size_t start = 0;
    std::size_t end;
    while ((end = pending.find('\n', start)) != std::string::npos) {
      deliver(delivery, std::string_view(pending).substr(start, end - start));
      start = end + 1;
    }
    pending.erase(0, start);
    if (pending.size() > kMaxEventLine) return;  // not our service speaking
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
  bool announced = false;
  while (!stop.stop_requested()) {
    fs::UniqueFd connection = subscribe();
    if (connection.valid()) {
      CORVANE_LOG_INFO(kTarget, "[IPC] subscribed to service events");
      announced = false;
      {
        // A stop request ends the read at once: the socket is shut, the read sees its end.
        std::stop_callback end_read(stop, [fd = connection.get()] { ::shutdown(fd, SHUT_RDWR); });
        read_events(delivery, connection.get());
      }
      if (stop.stop_requested()) return;
      CORVANE_LOG_INFO(kTarget, "[IPC] service event subscription ended \u2014 reconnecting");
    } else if (!announced) {
      CORVANE_LOG_DEBUG(kTarget, "[IPC] service socket not reachable \u2014 will retry");
      announced = true;
    }
    if (!pause_before_reconnect(stop)) return;
  }
}

}  // namespace

ServiceSubscription::ServiceSubscription(std::shared_ptr<app_state_lock::AppStateLock> state)
    : state_(std::move(state)),
      thread_([&delivery = state_->transport_listener().event_delivery()](std::stop_token stop) { run(stop, delivery); }) {}

ServiceSubscription::~ServiceSubscription() {
  thread_.request_stop();
  thread_.join();
}

}  // namespace corvane::app::service_subscription
