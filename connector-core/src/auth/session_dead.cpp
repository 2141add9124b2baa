#include "auth/session_dead.hpp"

#include <nlohmann/json.hpp>

#include "auth/auth_health.hpp"
#include "auth/auth_health_publish.hpp"
#include "auth/sign_in_process.hpp"
#include "logging/logging.hpp"

namespace corvane::auth {
namespace {

constexpr std::string_view kSessionTarget = "corvane_connector_core::auth";

// `observe` records the end in the authentication health.
template <typename Observe>
void end_session(SessionDeadMark& mark, AuthHealthPublisher& health, std::string_view reason, Observe observe) {
  if (mark.dead.exchange(true)) return;
  CORVANE_LOG_ERROR(kSessionTarget, "[Auth:lifecycle] session expired — {} (re-login required)", reason);
  publish_auth_health_if_changed(health, observe(health.health));
  // Only the service has no page of its own: it tells the application, which tells its page.
  if (is_service_process()) {
    health.listener->forward_to_service_subscribers(kSessionExpiredEvent, remote_access_revoked_payload(reason));
  }
  if (health.incidents) health.incidents->schedule_incident_snapshot_for_device("auth_family_revoked");
}

}  // namespace

bool session_marked_dead(const SessionDeadMark& mark) { return mark.dead.load(); }

void mark_session_expired(SessionDeadMark& mark, AuthHealthPublisher& health, std::string_view reason) {
  end_session(mark, health, reason, [](auth_health::ProgramHealth& state) { return auth_health::observe_burn(state, true); });
}

void mark_session_interrupted(SessionDeadMark& mark, AuthHealthPublisher& health) {
  end_session(mark, health, kSignInInterruptedReason,
              [](auth_health::ProgramHealth& state) { return auth_health::observe_interrupted_sign_in(state); });
}

void revive_session(SessionDeadMark& mark) { mark.dead.store(false); }

}  // namespace corvane::auth
