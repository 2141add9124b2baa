#include "discovery/keepalive.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/http_client.hpp"
#include "common/net_errors.hpp"
#include "common/poison_mutex.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "state/app_state_lock.hpp"

namespace corvane::keepalive {
namespace {

constexpr std::string_view kKeepaliveTarget = "corvane_connector_core::keepalive";
constexpr auto kSoodAnswerWindow = std::chrono::seconds(3);
constexpr auto kPingTimeout = std::chrono::seconds(3);
constexpr std::size_t kMinimumSoodAnswer = 7;

class UdpSocket {
 public:
  UdpSocket() : handle_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~UdpSocket() {
    if (handle_ >= 0) ::close(handle_);
  }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  int get() const { return handle_; }

 private:
  int handle_;
};

}  // namespace

bool sood_confirm(std::string_view address, std::span<const std::uint8_t> sood_query) {
  UdpSocket socket;
  if (socket.get() < 0) return false;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) return false;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(kSoodPort);
  if (::inet_pton(AF_INET, std::string(address).c_str(), &target.sin_addr) != 1) return false;
  if (::sendto(socket.get(), sood_query.data(), sood_query.size(), 0, reinterpret_cast<sockaddr*>(&target),
               sizeof(target)) < 0) {
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + kSoodAnswerWindow;
  std::uint8_t buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd wait{socket.get(), POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    sockaddr_in source{};
    socklen_t source_size = sizeof(source);
    const auto size = ::recvfrom(socket.get(), buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&source),
                                 &source_size);
    if (size < 0) return false;
    // Any host on the LAN could answer for a device that is gone; only its own address counts.
    if (source.sin_addr.s_addr != target.sin_addr.s_addr) continue;
    return static_cast<std::size_t>(size) >= kMinimumSoodAnswer;
  }
}

Status probe_upnp_location(const std::string& location, std::chrono::milliseconds limit, const std::stop_token& stop) {
  const auto first = location.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return fail("empty location");
  HttpRequest request;
  request.url = location;
  request.total_timeout = limit;
  request.cancellation = std::make_shared<CancellationToken>();
  const std::stop_callback cancel_on_stop(stop, [token = request.cancellation] { token->cancel(); });
  // Only the status matters; a large or endless body must not hold the keepalive.
  int status = 0;
  request.on_head = [&status](const HttpResponse& head) {
    status = head.status;
    return false;
  };
  const auto answer = HttpClient().send(std::move(request));
  if (answer) status = answer->status;
  else if (status == 0) return answer.error();
  if ((status >= 200 && status < 300) || status == 401 || status == 403) return {};
  return fail(fmt::format("HTTP {} from {}", status, location));
}

bool took_the_connection_and_never_answered(std::string_view failure) {
  return failure.find(net_errors::kTimedOut) != std::string_view::npos &&
         failure.find(net_errors::kConnectTimedOut) == std::string_view::npos;
}

Status ping_http(std::string_view address) {
  HttpRequest request;
  request.url = fmt::format("http://{}:80/", address);
  request.total_timeout = kPingTimeout;
  bool answered = false;
  request.on_head = [&answered](const HttpResponse&) {
    answered = true;
    return false;
  };
  const auto answer = HttpClient().send(std::move(request));
  if (answered || answer.ok()) return {};
  return answer.error();
}

UnicastRescueTally& rescue_tally_of(const app_state_lock::AppStateLock& state) {
  return state.part<UnicastRescueTally>();
}

std::pair<RescueDecision, std::uint8_t> UnicastRescueTally::apply_unicast_rescue_decision(std::string_view key,
                                                                                          std::string_view device,
                                                                                          std::string_view address,
                                                                                          bool dead) {
  auto& table = dead_reports_;
  std::uint8_t count = 1;
  bool usable = true;
  {
    auto guard = table.lock();
    if (guard.was_poisoned()) {
      usable = false;
    } else if (const auto found = guard->find(std::string(key)); found != guard->end()) {
      count = found->second == 255 ? 255 : static_cast<std::uint8_t>(found->second + 1);
      guard->erase(found);
    }
  }
  if (usable) {
    auto guard = table.lock();
    if (!guard.was_poisoned() && dead) (*guard)[std::string(key)] = count;
  }
  log_keepalive_unicast_rescue(device, address, dead);
  if (!dead) return {kAlive, count};
  return {count < 2 ? kHold : kEvict, count};
}

void UnicastRescueTally::clear_unicast_rescue(std::string_view key) {
  auto guard = dead_reports_.lock();
  if (guard.was_poisoned()) return;
  guard->erase(std::string(key));
}

void log_keepalive_unicast_rescue(std::string_view device, std::string_view address, bool dead) {
  const std::string_view outcome = dead ? "dead" : "alive";
  CORVANE_LOG_INFO(kKeepaliveTarget, "[discovery] keepalive_unicast_rescue device=\"{}\" ip={} outcome={}", device, address,
                   outcome);
  diagnostic_log::log("info", "discovery", "keepalive_unicast_rescue",
                      nlohmann::json{{"device", device}, {"ip", address}, {"outcome", outcome}});
}

}  // namespace corvane::keepalive
