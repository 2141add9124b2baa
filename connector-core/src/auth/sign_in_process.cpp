#include "auth/sign_in_process.hpp"

#include <unistd.h>

#include "service_control/daemon.hpp"
#include "service_control/service_handoff_scope.hpp"

namespace corvane::auth {

bool is_service_process() {
  const auto pid = daemon::read_lockfile_pid();
  return pid && *pid == static_cast<std::uint32_t>(::getpid());
}

bool service_lock_holder_alive() {
  const auto pid = daemon::read_lockfile_pid();
  return pid && *pid != 0 && daemon::process_alive(*pid) && daemon::is_corvane_service_pid(*pid);
}

bool service_token_owner_active(const daemon::ServiceHandoffDepth& handoff) {
  return handoff.in_progress() || service_lock_holder_alive();
}

}  // namespace corvane::auth
