#include "auth/auth_refresh_owner.hpp"

#include <unistd.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "auth/auth_json_read.hpp"
#include "auth/auth_refresh_heartbeat.hpp"
#include "auth/dead_refresh_fps.hpp"
#include "auth/auth_process_state.hpp"
#include "auth/session_dead.hpp"
#include "auth/sign_in_process.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "service_control/daemon.hpp"

namespace corvane::auth::auth_refresh_owner {
namespace {

constexpr std::string_view kOwnerTarget = "corvane_connector_core::auth::auth_refresh_owner";

}  // namespace

std::string_view owner_label_text(OwnerLabel label) {
  switch (label) {
    case OwnerLabel::Service:
      return "service";
    case OwnerLabel::GuiViaIpc:
      return "gui_via_ipc";
    case OwnerLabel::GuiLegacy:
      return "gui_legacy";
  }
  return "gui_legacy";
}

bool service_refresh_heartbeat_alive(const daemon::ServiceHandoffDepth& handoff) {
  if (!handoff.in_progress() && !service_lock_holder_alive()) return false;
  return heartbeat_file_is_fresh();
}

bool service_refresh_owner_active(const daemon::ServiceHandoffDepth& handoff) {
  if (handoff.in_progress()) return true;
  if (!service_lock_holder_alive()) return false;
  if (is_service_process()) return true;
  return service_refresh_heartbeat_alive(handoff);
}

bool refresh_owner_inactive(const daemon::ServiceHandoffDepth& handoff) { return !service_refresh_owner_active(handoff); }

bool gui_refresh_must_defer_to_service(const daemon::ServiceHandoffDepth& handoff) {
  return service_refresh_owner_active(handoff) && !is_service_process();
}

bool may_refresh_in_this_process(const daemon::ServiceHandoffDepth& handoff) {
  const bool service_owns = service_refresh_owner_active(handoff);
  const auto holder = daemon::read_lockfile_pid();
  const bool is_holder = holder && *holder == static_cast<std::uint32_t>(::getpid());
  return service_owns == is_holder;
}

bool tunnel_refresh_suppressed(AuthProcessState& auth) {
  if (session_marked_dead(auth.session_dead)) return true;
  const auto fp = current_disk_refresh_fp(auth);
  return fp && is_refresh_fp_dead(auth.dead_refresh, *fp);
}

OwnerLabel current_owner_label(const daemon::ServiceHandoffDepth& handoff) {
  if (is_service_process()) return OwnerLabel::Service;
  return service_refresh_owner_active(handoff) ? OwnerLabel::GuiViaIpc : OwnerLabel::GuiLegacy;
}

std::string_view refresh_owner_label(const daemon::ServiceHandoffDepth& handoff) {
  return owner_label_text(current_owner_label(handoff));
}

void note_refresh_owner_state(const daemon::ServiceHandoffDepth& handoff, SeenOwnerLabel& seen, std::string_view caller) {
  const OwnerLabel now = current_owner_label(handoff);
  const auto previous = static_cast<OwnerLabel>(seen.last.exchange(static_cast<std::uint8_t>(now)));
  if (previous == now) return;
  const std::string_view reason = service_refresh_owner_active(handoff) ? "service_owns_refresh" : "service_heartbeat_stale";
  emit_auth_owner_flip(owner_label_text(previous), owner_label_text(now), reason, caller);
}

void emit_auth_owner_flip(std::string_view from, std::string_view to, std::string_view reason,
                          std::string_view caller) {
  CORVANE_LOG_WARN(kOwnerTarget, "[Auth:lifecycle] auth_owner_flip from={} to={} reason={} caller={}", from, to, reason,
                   caller);
  diagnostic_log::log("warn", "auth", "auth_owner_flip",
                      nlohmann::json{{"caller", caller}, {"event", "auth_owner_flip"}, {"from", from}, {"reason", reason},
                                     {"to", to}});
}

Status block_gui_refresh_rotation(const daemon::ServiceHandoffDepth& handoff, std::string_view caller) {
  if (!service_refresh_owner_active(handoff) || is_service_process()) return {};
  emit_auth_owner_flip("gui_legacy", "service", "service_owns_refresh", caller);
  return fail("refresh owned by corvane-service \u2014 use ensure_fresh_token");
}

}  // namespace corvane::auth::auth_refresh_owner
