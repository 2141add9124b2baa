#include "auth/sign_in_process.hpp"

#include <unistd.h>

#include "auth/sign_in_hooks.hpp"
#include "service_control/daemon.hpp"

namespace corvane::auth {

bool is_service_process() {
  const auto pid = daemon::read_lockfile_pid();
  return pid && *pid == static_cast<std::uint32_t>(::getpid());
}

bool service_owns_tokens() {
  if (service_handoff_depth() > 0) return true;
  const auto pid = daemon::read_lockfile_pid();
  return pid && *pid != 0 && daemon::process_alive(*pid) && daemon::is_corvane_service_pid(*pid);
}

}  // namespace corvane::auth
