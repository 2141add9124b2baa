#pragma once
// The health of the sign-in as the user sees it. A refresh token refused as already used may be
// a race between two refreshers and can heal; a revoked token family needs a new sign-in. One
// small state machine per program turns those observations into healthy, degraded or
// re-authentication required.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/poison_mutex.hpp"
#include "common/time.hpp"

namespace corvane::auth_health {

enum class AuthHealthStatus { healthy, degraded, reauth_required };

// "healthy", "degraded", "reauth_required".
std::string_view status_label(AuthHealthStatus status);

struct BurnRecord {
  std::chrono::steady_clock::time_point observed_at;
  bool family_revoked = false;
};

struct AuthHealthState {
  std::optional<std::uint64_t> reauth_required_since_unix;
  // Every burn since the last recovery; it has no other expiry.
  std::vector<BurnRecord> burn_window;
  // Saturating; never reset during the run.
  std::uint64_t reauth_required_count = 0;
  AuthHealthStatus status = AuthHealthStatus::healthy;
  // True when the last re-authentication came from a revoked family, false when from the burn
  // threshold.
  std::optional<bool> last_cause_family_revoked;
  // The last re-authentication came from a grant whose answer was lost, not from a revoked
  // family: the user is told the sign-in was interrupted.
  bool last_cause_interrupted = false;
};

// Only a reauth_required snapshot carries since and reason.
struct AuthHealthSnapshot {
  AuthHealthStatus status = AuthHealthStatus::healthy;
  std::optional<std::uint64_t> since;
  std::optional<std::string> reason;

  // {"status"} alone, or for reauth_required also "reason" ("family_revoked" when absent) and
  // "since_unix" (0 when absent); keys in ascending order.
  nlohmann::json to_event_json() const;

  bool operator==(const AuthHealthSnapshot&) const = default;
};

// ---- the machine on a state the caller holds locked --------------------------------------------
// Sets the status, logging and beaconing the transition; false (and silent) when unchanged.
bool apply_status(AuthHealthState& state, AuthHealthStatus next, std::string_view reason);
// A snapshot only when the observation moved the status to reauth_required. The burn window
// runs on the clock's monotonic time; the time shown to the user is its Unix time.
std::optional<AuthHealthSnapshot> observe_burn_in(AuthHealthState& state, bool family_revoked,
                                                  const time::Clock& clock);
// The session ended because a grant's answer was lost; a snapshot when the status moved.
std::optional<AuthHealthSnapshot> observe_interrupted_sign_in_in(AuthHealthState& state, const time::Clock& clock);
// A healthy snapshot only when the status changed back to healthy.
std::optional<AuthHealthSnapshot> observe_recovery_success_in(AuthHealthState& state);
// The clock's Unix time stands in for the time re-authentication became required when none is
// stored.
AuthHealthSnapshot snapshot_from_state(const AuthHealthState& state, const time::Clock& clock);

// ---- the program's state ----------------------------------------------------------------------
// Held by the program's sign-in state. A poisoned lock is taken over by the observers and the
// snapshot: the state holds only plain values, each step of which leaves it consistent.
struct ProgramHealth {
  PoisonMutex<AuthHealthState> state;
};

// Called with true when the session is declared expired, with false when a refresh token is
// marked dead after an "already used" refusal.
std::optional<AuthHealthSnapshot> observe_burn(ProgramHealth& health, bool family_revoked);
std::optional<AuthHealthSnapshot> observe_interrupted_sign_in(ProgramHealth& health);
std::optional<AuthHealthSnapshot> observe_recovery_success(ProgramHealth& health);
// False when the state's lock is poisoned.
bool is_reauth_required(ProgramHealth& health);
AuthHealthSnapshot snapshot(ProgramHealth& health);
// 0 when the state's lock is poisoned.
std::uint64_t fleet_reauth_required_count(ProgramHealth& health);

}  // namespace corvane::auth_health
