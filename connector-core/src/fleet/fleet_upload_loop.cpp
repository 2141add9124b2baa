#include "fleet/fleet_upload_loop.hpp"

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "auth/api_hostname.hpp"
#include "auth/auth_refresh_heartbeat.hpp"
#include "auth/auth_json_read.hpp"
#include "auth/auth_process_state.hpp"
#include "auth/auth_refresh_owner.hpp"
#include "auth/refresh_rotate_and_persist.hpp"
#include "auth/session_dead.hpp"
#include "common/http_client.hpp"
#include "common/thread_name.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "logging/logging.hpp"
#include "net/backend_origin.hpp"
#include "state/auth_token.hpp"

namespace corvane::fleet_diagnostics {
namespace {

constexpr std::string_view kLoopTarget = "corvane_connector_core::fleet_diagnostics";
constexpr auto kPollTimeout = std::chrono::seconds(15);

// The rung that refreshes the session from this loop: never while the session is dead or in a
// process that must leave refresh to the service.
std::optional<std::string> access_token_from_own_refresh(auth::AuthProcessState& sign_in) {
  if (auth::session_marked_dead(sign_in.session_dead)) return std::nullopt;
  if (!auth::auth_refresh_owner::may_refresh_in_this_process(sign_in.service_handoff)) return std::nullopt;
  const auto credentials = auth::read_auth_json(sign_in);
  if (!credentials) return std::nullopt;
  auto refreshed = auth::refresh_rotate_and_persist(sign_in, "fleet_diagnostics", *credentials);
  if (!refreshed) {
    CORVANE_LOG_WARN(kLoopTarget, "[FleetDiag] refresh_rotate_and_persist failed: {}", refreshed.error().message);
    return std::nullopt;
  }
  return refreshed->access_token;
}

// False when the stop came during the wait.
bool wait_or_stop(std::stop_token stop, std::chrono::milliseconds wait) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  return !woken.wait_for(lock, stop, wait, [] { return false; }) && !stop.stop_requested();
}

void answer_admin_request(auth::AuthProcessState& sign_in, proxy::LanAddress& lan_address,
                          const proxy::BoundPort& bound_port, scan_fleet_metrics::LastScanFleetMetrics& last_scan,
                          const UploadLoopInputs& inputs, const PollRequest& request,
                          const std::shared_ptr<CancellationToken>& cancellation) {
  CORVANE_LOG_INFO(kLoopTarget, "[FleetDiag] admin snapshot request pending \u2014 uploading");
  const Status uploaded = upload_snapshot(sign_in, lan_address, bound_port, last_scan, "admin_request", request,
                                          inputs.program, facts_of(inputs.program_facts), cancellation);
  if (uploaded) {
    CORVANE_LOG_INFO(kLoopTarget, "[FleetDiag] admin-request upload OK");
  } else {
    CORVANE_LOG_WARN(kLoopTarget, "[FleetDiag] admin-request upload failed: {}", uploaded.error().message);
  }
}

// True when the daily upload went out.
bool send_daily_upload(auth::AuthProcessState& sign_in, proxy::LanAddress& lan_address,
                       const proxy::BoundPort& bound_port, scan_fleet_metrics::LastScanFleetMetrics& last_scan,
                       const UploadLoopInputs& inputs, const std::shared_ptr<CancellationToken>& cancellation) {
  const Status uploaded = upload_snapshot(sign_in, lan_address, bound_port, last_scan, "daily", std::nullopt,
                                          inputs.program, facts_of(inputs.program_facts), cancellation);
  if (!uploaded) {
    CORVANE_LOG_WARN(kLoopTarget, "[FleetDiag] daily upload failed: {}", uploaded.error().message);
    return false;
  }
  CORVANE_LOG_INFO(kLoopTarget, "[FleetDiag] daily upload OK");
  return true;
}

}  // namespace

std::optional<std::string> read_access_token(auth::AuthProcessState& sign_in, const LiveTokenSource& live_token) {
  if (live_token) {
    if (auto token = live_token()) return token;
  }
  if (auto stored = tunnel::load_auth_token()) return stored;
  return access_token_from_own_refresh(sign_in);
}

std::optional<PollRequest> poll_pending_request(api_hostname::HostFallback& fallback, std::string_view access_token,
                                                std::shared_ptr<CancellationToken> cancellation) {
  const auto key = backend_origin::fleet_key();
  if (!key) return std::nullopt;
  HttpRequest get;
  get.method = HttpMethod::get;
  get.url = api_hostname::url_for_auth_or_log_upload(fallback, backend_origin::api_origin() + std::string(kPollPath));
  get.headers = {{std::string(kFleetKeyHeader), *key}, {"Authorization", "Bearer " + std::string(access_token)}};
  get.total_timeout = kPollTimeout;
  get.cancellation = std::move(cancellation);
  HttpRequest alternate = get;
  alternate.url = api_hostname::rewrite_to_fallback(get.url);
  const auto response = api_hostname::send_with_isp_fallback(fallback, std::move(get), std::move(alternate), HttpClient());
  if (!response || !response->is_success()) return std::nullopt;
  auto parsed = parse_poll_response(response->body);
  if (!parsed) return std::nullopt;
  return parsed->pending_request;
}

UploadLoopTimings upload_loop_timings_from_env() {
  UploadLoopTimings timings;
  const auto override_from_env = [](std::chrono::milliseconds& value, const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr) return;
    const auto parsed = auth::auth_refresh_owner::parse_heartbeat_seconds(text);
    if (parsed && *parsed > 0 && *parsed <= 86'400) value = std::chrono::seconds(static_cast<std::int64_t>(*parsed));
  };
  override_from_env(timings.start_delay, "CORVANE_FLEET_START_DELAY_SECS");
  override_from_env(timings.cycle_period, "CORVANE_FLEET_CYCLE_SECS");
  return timings;
}

void run_upload_loop(auth::AuthProcessState& sign_in, proxy::LanAddress& lan_address,
                     const proxy::BoundPort& bound_port, scan_fleet_metrics::LastScanFleetMetrics& last_scan,
                     const UploadLoopInputs& inputs, std::stop_token stop) {
  const auto& timings = inputs.timings;
  CORVANE_LOG_INFO(kLoopTarget, "[FleetDiag] upload loop starting (delay {}s)",
                   std::chrono::duration_cast<std::chrono::seconds>(timings.start_delay).count());
  if (!backend_origin::fleet_key()) {
    CORVANE_LOG_INFO(kLoopTarget, "[FleetDiag] no fleet key configured \u2014 uploads and polls are off");
  }
  if (!wait_or_stop(stop, timings.start_delay)) return;
  // A stop (the program exiting) ends a poll or upload in flight instead of waiting it out.
  const auto cancellation = std::make_shared<CancellationToken>();
  const std::stop_callback cancel_on_stop(stop, [cancellation] { cancellation->cancel(); });
  auto last_daily = std::chrono::steady_clock::now() - timings.daily_interval;
  do {
    if (backend_origin::fleet_key()) {
      if (const auto token = read_access_token(sign_in, inputs.live_token)) {
        if (const auto request = poll_pending_request(sign_in.api_fallback, *token, cancellation)) {
          answer_admin_request(sign_in, lan_address, bound_port, last_scan, inputs, *request, cancellation);
        }
      }
      if (std::chrono::steady_clock::now() - last_daily >= timings.daily_interval &&
          send_daily_upload(sign_in, lan_address, bound_port, last_scan, inputs, cancellation)) {
        last_daily = std::chrono::steady_clock::now();
      }
    }
  } while (wait_or_stop(stop, timings.cycle_period));
}

std::jthread start_upload_loop(std::shared_ptr<auth::AuthProcessState> sign_in,
                               std::shared_ptr<proxy::LanAddress> lan_address,
                               std::shared_ptr<const proxy::BoundPort> bound_port,
                               std::shared_ptr<local_core_adapter::LocalCoreHandle> library, UploadLoopInputs inputs) {
  return std::jthread([sign_in = std::move(sign_in), lan_address = std::move(lan_address),
                       bound_port = std::move(bound_port), library = std::move(library),
                       inputs = std::move(inputs)](std::stop_token stop) {
    thread_name::set_current("fleet-upload");
    run_upload_loop(*sign_in, *lan_address, *bound_port, library->scan_fleet_metrics, inputs, stop);
  });
}

}  // namespace corvane::fleet_diagnostics
