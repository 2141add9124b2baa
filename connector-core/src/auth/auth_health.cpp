#include "auth/auth_health.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"

namespace corvane::auth_health {
namespace {

constexpr std::string_view kHealthTarget = "corvane_connector_core::auth_health";
constexpr std::size_t kExhaustingBurnCount = 3;
constexpr std::chrono::seconds kExhaustingBurnSpan{60};

std::uint64_t wall_clock_unix_seconds(const time::Clock& clock) {
  const std::int64_t seconds = time::unix_seconds(clock.now_system());
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

std::string_view reason_for_cause(const AuthHealthState& state) {
  if (state.last_cause_interrupted) return "sign_in_interrupted";
  return state.last_cause_family_revoked.value_or(true) ? "family_revoked" : "refresh_token_already_used";
}

// Stamps and counts the entry into reauth_required; later burns leave both alone.
void enter_reauth_required(AuthHealthState& state, bool family_revoked, const time::Clock& clock,
                           std::string_view reason) {
  if (state.status != AuthHealthStatus::reauth_required) {
    state.reauth_required_since_unix = wall_clock_unix_seconds(clock);
    if (state.reauth_required_count != std::numeric_limits<std::uint64_t>::max()) ++state.reauth_required_count;
  }
  state.last_cause_family_revoked = family_revoked;
  state.last_cause_interrupted = false;
  (void)apply_status(state, AuthHealthStatus::reauth_required, reason);
}

bool burn_window_exhausted(const std::vector<BurnRecord>& window) {
  if (window.size() < kExhaustingBurnCount) return false;
  const auto span = std::chrono::duration_cast<std::chrono::seconds>(window.back().observed_at -
                                                                     window.front().observed_at);
  return std::max(span, std::chrono::seconds(0)) >= kExhaustingBurnSpan;
}

}  // namespace

std::string_view status_label(AuthHealthStatus status) {
  switch (status) {
    case AuthHealthStatus::healthy: return "healthy";
    case AuthHealthStatus::degraded: return "degraded";
    case AuthHealthStatus::reauth_required: return "reauth_required";
  }
  return "healthy";
}

nlohmann::json AuthHealthSnapshot::to_event_json() const {
  nlohmann::json json = {{"status", status_label(status)}};
  if (status == AuthHealthStatus::reauth_required) {
    json["reason"] = reason.value_or("family_revoked");
    json["since_unix"] = since.value_or(0);
  }
  return json;
}

bool apply_status(AuthHealthState& state, AuthHealthStatus next, std::string_view reason) {
  if (state.status == next) return false;
  const std::string_view from = status_label(state.status);
  const std::string_view to = status_label(next);
  state.status = next;
  const std::string message = fmt::format("[auth] health_transition from={} to={} reason={}", from, to, reason);
  CORVANE_LOG_WARN(kHealthTarget, "{}", message);
  diagnostic_log::log("warn", "auth", message,
                      {{"event", "auth_health_transition"}, {"from", from}, {"reason", reason}, {"to", to}});
  return true;
}

std::optional<AuthHealthSnapshot> observe_burn_in(AuthHealthState& state, bool family_revoked,
                                                  const time::Clock& clock) {
  state.burn_window.push_back({clock.now_steady(), family_revoked});
  const AuthHealthStatus before = state.status;
  if (family_revoked) {
    enter_reauth_required(state, true, clock, "family_revoked_exhausted");
  } else if (burn_window_exhausted(state.burn_window)) {
    enter_reauth_required(state, false, clock, "refresh_token_already_used_threshold");
  } else {
    // A move to degraded is logged and beaconed, never published.
    if (state.status == AuthHealthStatus::healthy) {
      (void)apply_status(state, AuthHealthStatus::degraded, "burn_signal");
    }
    return std::nullopt;
  }
  if (before == state.status) return std::nullopt;
  return snapshot_from_state(state, clock);
}

std::optional<AuthHealthSnapshot> observe_interrupted_sign_in_in(AuthHealthState& state, const time::Clock& clock) {
  const AuthHealthStatus before = state.status;
  enter_reauth_required(state, false, clock, "sign_in_interrupted");
  state.last_cause_interrupted = true;
  if (before == state.status) return std::nullopt;
  return snapshot_from_state(state, clock);
}

std::optional<AuthHealthSnapshot> observe_recovery_success_in(AuthHealthState& state) {
  state.burn_window.clear();
  state.last_cause_family_revoked.reset();
  state.last_cause_interrupted = false;
  state.reauth_required_since_unix.reset();
  if (!apply_status(state, AuthHealthStatus::healthy, "recovery_success")) return std::nullopt;
  return AuthHealthSnapshot{};
}

AuthHealthSnapshot snapshot_from_state(const AuthHealthState& state, const time::Clock& clock) {
  if (state.status != AuthHealthStatus::reauth_required) return AuthHealthSnapshot{state.status, {}, {}};
  return AuthHealthSnapshot{state.status, state.reauth_required_since_unix.value_or(wall_clock_unix_seconds(clock)),
                            std::string(reason_for_cause(state))};
}

std::optional<AuthHealthSnapshot> observe_burn(ProgramHealth& health, bool family_revoked) {
  auto state = health.state.lock();
  return observe_burn_in(*state, family_revoked, time::system_clock());
}

std::optional<AuthHealthSnapshot> observe_interrupted_sign_in(ProgramHealth& health) {
  auto state = health.state.lock();
  return observe_interrupted_sign_in_in(*state, time::system_clock());
}

std::optional<AuthHealthSnapshot> observe_recovery_success(ProgramHealth& health) {
  auto state = health.state.lock();
  return observe_recovery_success_in(*state);
}

bool is_reauth_required(ProgramHealth& health) {
  auto state = health.state.lock();
  return !state.was_poisoned() && state->status == AuthHealthStatus::reauth_required;
}

AuthHealthSnapshot snapshot(ProgramHealth& health) {
  auto state = health.state.lock();
  return snapshot_from_state(*state, time::system_clock());
}

std::uint64_t fleet_reauth_required_count(ProgramHealth& health) {
  auto state = health.state.lock();
  return state.was_poisoned() ? 0 : state->reauth_required_count;
}

}  // namespace corvane::auth_health
