#include "auth/refresh_ownership.hpp"

#include "auth/auth_process_state.hpp"
#include "auth/auth_refresh_owner.hpp"
#include "auth/session_dead.hpp"
#include "service_control/daemon.hpp"

namespace corvane::auth {

bool SignInRefreshOwnership::session_dead() { return session_marked_dead(sign_in_->session_dead); }

bool SignInRefreshOwnership::service_refresh_owner_active() {
  return auth_refresh_owner::service_refresh_owner_active(sign_in_->service_handoff);
}

bool SignInRefreshOwnership::handoff_in_progress() { return sign_in_->service_handoff.in_progress(); }

std::optional<std::uint32_t> SignInRefreshOwnership::service_lock_pid() { return daemon::read_lockfile_pid(); }

bool SignInRefreshOwnership::is_live_service(std::uint32_t pid) {
  return daemon::process_alive(pid) && daemon::is_corvane_service_pid(pid);
}

}  // namespace corvane::auth
