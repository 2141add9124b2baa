#include "remote/backend_registration.hpp"

#include <unistd.h>

#include <array>

#include <nlohmann/json.hpp>

#include "common/utf8.hpp"
#include "local_library/sources/sources.hpp"
#include "logging/logging.hpp"
#include "net/backend_origin.hpp"
#include "proxy/port_state.hpp"
#include "state/auth_token.hpp"
#include "state/machine_id.hpp"

namespace corvane::tunnel {
namespace {

constexpr std::string_view kRegistrationTarget = "corvane_connector_core::tunnel";

RegistrationOutcome send_json(HttpMethod method, std::string_view path, const nlohmann::ordered_json& body,
                              const RegistrationRequest& request) {
  HttpRequest http;
  http.method = method;
  http.url = backend_origin::api_origin() + std::string(path);
  http.headers.push_back({"Content-Type", "application/json"});
  if (request.access_token) http.headers.push_back({"Authorization", "Bearer " + *request.access_token});
  http.body = body.dump();
  http.connect_timeout = request.limits.connect;
  http.total_timeout = request.limits.total;
  http.max_response_bytes = 64 * 1024;
  http.cancellation = request.cancellation;
  auto answer = HttpClient().send(std::move(http));
  if (!answer) return answer.error();
  return answer->status;
}

bool is_success(int status) { return status >= 200 && status < 300; }

}  // namespace

std::string get_machine_name() {
  std::array<char, 256> buffer{};
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0 || buffer[0] == '\0') return "Unknown";
  return utf8::to_valid_utf8(buffer.data());
}

bool has_local_library() {
  auto sources = sources::read_sources_json();
  return sources && !sources->empty();
}

RegistrationOutcome do_register_peer(std::string_view tunnel_url, std::string_view machine_id,
                                     const RegistrationRequest& request) {
  const nlohmann::ordered_json body{{"app_version", kAnnouncedAppVersion},
                                    {"has_local_library", has_local_library()},
                                    {"machine_id", machine_id},
                                    {"machine_name", get_machine_name()},
                                    {"tunnel_url", tunnel_url}};
  auto outcome = send_json(HttpMethod::post, "/api/peers/register", body, request);
  if (!outcome) {
    CORVANE_LOG_WARN(kRegistrationTarget, "[Peers] register failed: {}", outcome.error().message);
  } else if (!is_success(*outcome)) {
    CORVANE_LOG_WARN(kRegistrationTarget, "[Peers] register returned {} (has_auth={})", *outcome,
                     request.access_token.has_value());
  } else {
    CORVANE_LOG_INFO(kRegistrationTarget, "[Peers] registered (machine_id_len={})", machine_id.size());
  }
  return outcome;
}

RegistrationOutcome do_register_tunnel(std::string_view tunnel_base, std::string_view machine_id,
                                       const RegistrationRequest& request) {
  const nlohmann::ordered_json body{{"machine_id", machine_id}, {"tunnel_url", tunnel_base}};
  auto outcome = send_json(HttpMethod::post, "/api/library/tunnel", body, request);
  if (!outcome) {
    CORVANE_LOG_WARN(kRegistrationTarget, "[Tunnel] failed to register with Ostravel: {}", outcome.error().message);
  } else if (!is_success(*outcome)) {
    CORVANE_LOG_WARN(kRegistrationTarget, "[Tunnel] Ostravel registration returned {} (has_auth={})", *outcome,
                     request.access_token.has_value());
  } else {
    CORVANE_LOG_INFO(kRegistrationTarget, "[Tunnel] registered with Ostravel (machine_id_len={}, tunnel_url_len={})",
                     machine_id.size(), tunnel_base.size());
  }
  return outcome;
}

RegistrationOutcome do_peer_heartbeat(std::string_view machine_id, const RegistrationRequest& request) {
  const nlohmann::ordered_json body{{"has_local_library", has_local_library()}, {"machine_id", machine_id}};
  auto outcome = send_json(HttpMethod::post, "/api/peers/heartbeat", body, request);
  if (!outcome) {
    CORVANE_LOG_WARN(kRegistrationTarget, "[Peers] heartbeat failed: {}", outcome.error().message);
  } else if (!is_success(*outcome)) {
    CORVANE_LOG_WARN(kRegistrationTarget, "[Peers] heartbeat returned {}", *outcome);
  }
  return outcome;
}

RegistrationOutcome do_unregister_peer(std::string_view machine_id, const RegistrationRequest& request) {
  const nlohmann::ordered_json body{{"machine_id", machine_id}};
  auto outcome = send_json(HttpMethod::delete_with_body, "/api/peers/unregister", body, request);
  if (!outcome) {
    CORVANE_LOG_WARN(kRegistrationTarget, "[Peers] unregister failed: {}", outcome.error().message);
  } else if (!is_success(*outcome)) {
    CORVANE_LOG_WARN(kRegistrationTarget, "[Peers] unregister returned {}", *outcome);
  } else {
    CORVANE_LOG_INFO(kRegistrationTarget, "[Peers] unregistered (machine_id={})", machine_id);
  }
  return outcome;
}

TunnelRegistrations::~TunnelRegistrations() {
  cancellation_->cancel();
  std::vector<InFlight> in_flight;
  {
    std::lock_guard lock(mutex_);
    in_flight.swap(in_flight_);
  }
  in_flight.clear();  // joins
}

void TunnelRegistrations::announce(const std::string& tunnel_url) {
  const std::string machine_id = get_machine_id();
  const std::optional<std::string> token = load_auth_token();
  const std::string tunnel_base = proxy::normalize_tunnel_base(tunnel_url);
  RegistrationRequest request{token, BackendRequestLimits{}, cancellation_};
  start([tunnel_base, machine_id, request] { (void)do_register_tunnel(tunnel_base, machine_id, request); });
  start([tunnel_url, machine_id, request] { (void)do_register_peer(tunnel_url, machine_id, request); });
}

void TunnelRegistrations::start(std::function<void()> request) {
  std::lock_guard lock(mutex_);
  if (cancellation_->is_cancelled()) return;
  // Each URL starts two requests; finished ones are joined here so the list stays short.
  std::erase_if(in_flight_, [](const InFlight& entry) { return entry.finished->load(); });
  auto finished = std::make_shared<std::atomic<bool>>(false);
  in_flight_.push_back({finished, std::jthread([request = std::move(request), finished] {
                          request();
                          finished->store(true);
                        })});
}

}  // namespace corvane::tunnel
