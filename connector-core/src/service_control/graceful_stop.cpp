#include "service_control/graceful_stop.hpp"

#include <signal.h>

#include <chrono>
#include <optional>

#include <nlohmann/json.hpp>

#include "ipc/ipc_client.hpp"
#include "logging/logging.hpp"
#include "service_control/daemon.hpp"
#include "service_control/service_agent.hpp"
#include "service_control/service_handoff_scope.hpp"

namespace corvane::daemon {
namespace {

constexpr std::string_view kGracefulStopTarget = "corvane_connector_core::daemon_manager";

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

void request_prepare_shutdown_ipc(const ipc::ServiceClient& client) {
  auto reply = client.query("prepare_shutdown", std::chrono::seconds(2));
  if (!reply) {
    if (reply.error().message.find("timed out") != std::string::npos) {
      CORVANE_LOG_WARN(kGracefulStopTarget, "[ServiceShutdown] ipc prepare_shutdown timed out");
    } else {
      CORVANE_LOG_WARN(kGracefulStopTarget, "[ServiceShutdown] ipc prepare_shutdown failed: {}", reply.error().message);
    }
    return;
  }
  const auto& value = reply.value();
  const bool ok = value.is_object() && value.contains("ok") && value["ok"] == true;
  CORVANE_LOG_INFO(kGracefulStopTarget, "[ServiceShutdown] ipc prepare_shutdown ok={} resp={}", ok, value.dump());
}

}  // namespace

GracefulStopOutcome graceful_stop_service_for_update(platform::service_manager::ServiceManager& services,
                                                     ServiceHandoffDepth& handoff, const ipc::ServiceClient& client) {
  const auto start = std::chrono::steady_clock::now();
  // A stop inside a hand-off already in progress leaves the depth to that hand-off.
  std::optional<ServiceHandoffScope> hold;
  if (!handoff.in_progress()) hold.emplace(handoff);
  const auto pid = read_lockfile_pid();
  if (!pid || *pid == 0) return {0, true, false};
  if (!process_alive(*pid)) {
    remove_lockfile_if_pid_dead(*pid);
    return {elapsed_ms(start), true, false};
  }
  // A live process that is not our service keeps its file and is never signalled.
  if (!is_corvane_service_pid(*pid)) return {elapsed_ms(start), true, false};

  request_prepare_shutdown_ipc(client);
  // The manager's stop keeps the service down (no respawn races the replacement).
  if (Status stopped = services.stop(service_agent::kServiceLabel); !stopped) {
    CORVANE_LOG_WARN(kGracefulStopTarget, "[daemon_manager] service manager stop failed: {} \u2014 sending SIGTERM", stopped.error().message);
    if (is_corvane_service_pid(*pid)) ::kill(static_cast<pid_t>(*pid), SIGTERM);
  }
  GracefulStopOutcome outcome;
  const bool gone = wait_for_pid_exit(*pid, std::chrono::seconds(10));
  outcome.held_ms = elapsed_ms(start);
  if (!gone) {
    CORVANE_LOG_WARN(kGracefulStopTarget, "[daemon_manager] graceful_stop bound_hit held_ms={} pid={} \u2014 force kill", outcome.held_ms, *pid);
    if (is_corvane_service_pid(*pid)) ::kill(static_cast<pid_t>(*pid), SIGKILL);
    outcome.forced = true;
    (void)wait_for_pid_exit(*pid, std::chrono::seconds(2));
  }
  outcome.exited = !process_alive(*pid);
  if (outcome.exited) remove_lockfile_if_pid_dead(*pid);
  CORVANE_LOG_INFO(kGracefulStopTarget, "[daemon_manager] graceful_stop held_ms={} exited={} forced={}", outcome.held_ms,
                   outcome.exited, outcome.forced);
  return outcome;
}

}  // namespace corvane::daemon
