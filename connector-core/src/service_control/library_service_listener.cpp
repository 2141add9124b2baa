#include "service_control/library_service_listener.hpp"

#include "service_control/daemon.hpp"
#include "service_control/graceful_stop.hpp"
#include "service_control/service_agent.hpp"

namespace corvane::library_service_listener {

std::optional<std::uint32_t> ManagedService::read_service_lockfile_pid() {
  return daemon::read_lockfile_pid();
}

Result<local_library::GracefulStopOutcome> ManagedService::graceful_stop_service() {
  const daemon::GracefulStopOutcome stopped = daemon::graceful_stop_service_for_update(*services_, *handoff_, *client_);
  return local_library::GracefulStopOutcome{stopped.held_ms, stopped.exited, stopped.forced};
}

Status ManagedService::start_service() { return service_agent::start_daemon(*services_); }

bool ManagedService::wait_for_service_lockfile_alive(std::chrono::milliseconds limit) {
  return daemon::wait_for_service_lockfile_alive(limit);
}

bool ManagedService::kill_service(std::uint32_t pid, std::chrono::milliseconds limit) {
  return daemon::kill_service_pid(pid, limit);
}

void ManagedService::remove_service_lockfile_if_pid_dead(std::uint32_t pid) {
  daemon::remove_lockfile_if_pid_dead(pid);
}

}  // namespace corvane::library_service_listener
