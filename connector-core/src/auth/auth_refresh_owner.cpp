#include "auth/auth_refresh_owner.hpp"

#include <unistd.h>

#include "auth/sign_in_process.hpp"
#include "logging/logging.hpp"
#include "service_control/daemon.hpp"

namespace corvane::auth::auth_refresh_owner {

bool service_refresh_owner_active() { return service_owns_tokens(); }

bool may_refresh_in_this_process() {
  const bool service_owns = service_refresh_owner_active();
  const auto holder = daemon::read_lockfile_pid();
  const bool is_holder = holder && *holder == static_cast<std::uint32_t>(::getpid());
  return service_owns == is_holder;
}

Status block_gui_refresh_rotation(std::string_view caller) {
  if (!service_refresh_owner_active() || is_service_process()) return {};
  CORVANE_LOG_WARN("corvane_connector_core::auth::auth_refresh_owner",
                   "[Auth:lifecycle] auth_owner_flip from=gui_legacy to=service reason=service_owns_refresh caller={}",
                   caller);
  return fail("refresh owned by corvane-service — use ensure_fresh_token");
}

std::string_view refresh_owner_label() {
  if (is_service_process()) return "service";
  return service_refresh_owner_active() ? "gui_via_ipc" : "gui_legacy";
}

}  // namespace corvane::auth::auth_refresh_owner
