#include "auth/session_dead.hpp"

#include <nlohmann/json.hpp>

#include "auth/auth_health.hpp"
#include "auth/auth_health_publish.hpp"
#include "auth/sign_in_process.hpp"
#include "diagnostics/incident_reports.hpp"
#include "logging/logging.hpp"

namespace corvane::auth {
namespace {

constexpr std::string_view kSessionTarget = "corvane_connector_core::auth";

}  // namespace

bool session_marked_dead(const SessionDeadMark& mark) { return mark.dead.load(); }

void mark_session_expired(SessionDeadMark& mark, AuthHealthPublisher& health, std::string_view reason) {
  if (mark.dead.exchange(true)) return;
  CORVANE_LOG_ERROR(kSessionTarget, "[Auth:lifecycle] session expired — {} (re-login required)", reason);
  publish_auth_health_if_changed(health, auth_health::observe_burn(health.health, true));
  // Only the service has no page of its own: it tells the application, which tells its page.
  if (is_service_process()) {
    health.listener->forward_to_service_subscribers(kSessionExpiredEvent, remote_access_revoked_payload(reason));
  }
  incident_reports::schedule_incident_snapshot_for_device("auth_family_revoked");
}

void revive_session(SessionDeadMark& mark) { mark.dead.store(false); }

}  // namespace corvane::auth
