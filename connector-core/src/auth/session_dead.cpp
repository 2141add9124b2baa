#include "auth/session_dead.hpp"

#include "auth/auth_health.hpp"
#include "auth/auth_health_publish.hpp"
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
  publish_session_expired(health, reason);
  if (health.incidents) health.incidents->schedule_incident_snapshot_for_device(session_end_trigger(reason));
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
