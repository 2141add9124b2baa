#include "service_control/library_service_hooks.hpp"

#include "service_control/daemon.hpp"
#include "service_control/graceful_stop.hpp"
#include "service_control/service_agent.hpp"

namespace corvane::library_service_hooks {

void add_to(local_library::LibraryHooks& hooks, std::shared_ptr<platform::service_manager::ServiceManager> services) {
  hooks.read_service_lockfile_pid = daemon::read_lockfile_pid;
  hooks.graceful_stop_service = [services]() -> Result<local_library::GracefulStopOutcome> {
    const daemon::GracefulStopOutcome stopped = daemon::graceful_stop_service_for_update(*services);
    return local_library::GracefulStopOutcome{stopped.held_ms, stopped.exited, stopped.forced};
  };
  hooks.start_service = [services] { return service_agent::start_daemon(*services); };
  hooks.wait_for_service_lockfile_alive = daemon::wait_for_service_lockfile_alive;
  hooks.kill_service = daemon::kill_service_pid;
  hooks.remove_service_lockfile_if_pid_dead = daemon::remove_lockfile_if_pid_dead;
}

}  // namespace corvane::library_service_hooks
