#pragma once
// The task that decides when a fleet snapshot leaves the machine: a "daily" upload once a day,
// and every five minutes a poll that asks whether support has requested one ("admin_request").

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "fleet/fleet_upload.hpp"

namespace corvane {
class CancellationToken;
}  // namespace corvane

namespace corvane::auth {
struct AuthProcessState;
}  // namespace corvane::auth
namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}  // namespace corvane::local_core_adapter

namespace corvane::fleet_diagnostics {

// Compiled defaults; a positive whole number of seconds in the environment replaces one.
struct UploadLoopTimings {
  std::chrono::milliseconds start_delay = std::chrono::seconds(120);   // CORVANE_FLEET_START_DELAY_SECS
  std::chrono::milliseconds cycle_period = std::chrono::seconds(300);  // CORVANE_FLEET_CYCLE_SECS
  std::chrono::milliseconds daily_interval = std::chrono::hours(24);
};

// The one place the overrides are read.
UploadLoopTimings upload_loop_timings_from_env();

// The first rung, for a program that keeps its access token in memory: that token, or its
// refresh (auth::get_or_refresh_persisted); empty for none.
using LiveTokenSource = std::function<std::optional<std::string>()>;

struct UploadLoopInputs {
  ReportingProgram program = ReportingProgram::desktop_app;
  LiveTokenSource live_token;
  UploadLoopTimings timings;
  // The application's update check and web view reloads, read at every upload; empty in the
  // service, which has neither.
  ProgramFactsSource program_facts;
};

// The token ladder, first rung with a token wins: the live token, the stored token, the
// program's own refresh, made with the program's sign-in state.
std::optional<std::string> read_access_token(auth::AuthProcessState& sign_in, const LiveTokenSource& live_token);

// The pending support request, when the poll answers with one; every failure means none.
// Nothing is sent while no fleet key is configured.
std::optional<PollRequest> poll_pending_request(api_hostname::HostFallback& fallback, std::string_view access_token,
                                                std::shared_ptr<CancellationToken> cancellation = nullptr);

// Runs the cycles until `stop` is requested. Blocking: a thread of its own. `last_scan` is the
// program's library's record of its last scan.
void run_upload_loop(auth::AuthProcessState& sign_in, proxy::LanAddress& lan_address,
                     const proxy::BoundPort& bound_port, scan_fleet_metrics::LastScanFleetMetrics& last_scan,
                     const UploadLoopInputs& inputs, std::stop_token stop);

// The loop on a named thread; it stops and joins when the handle goes. The thread shares the
// program's sign-in state and the engine handle `library`, whose last scan the snapshots carry.
std::jthread start_upload_loop(std::shared_ptr<auth::AuthProcessState> sign_in,
                               std::shared_ptr<proxy::LanAddress> lan_address,
                               std::shared_ptr<const proxy::BoundPort> bound_port,
                               std::shared_ptr<local_core_adapter::LocalCoreHandle> library, UploadLoopInputs inputs);

}  // namespace corvane::fleet_diagnostics
