#pragma once
// Handing a new sign-in over to the background service. In the service: re-reading
// "auth.json", refusing a token dead in this boot, otherwise admitting the new token family
// (every dead marker cleared, the access token adopted, the refresh loop woken). In the
// application: the bookkeeping after it persisted "auth.json" and the socket request
// "auth_reload" that tells the service to re-read it.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corvane::auth {

struct AuthProcessState;

namespace auth_reauth_handoff {

// Every outcome is reported by logs, beacons and state changes.
void apply_service_auth_reload_from_disk(AuthProcessState& auth);

}  // namespace auth_reauth_handoff

// Right after a successful write of "auth.json", in this order, with the fingerprint now on
// disk and the one before the write (nothing when there was none).
void note_gui_auth_persisted(AuthProcessState& auth, std::string_view new_fp,
                             const std::optional<std::string>& previous_fp);
void maybe_heal_service_after_gui_persist(AuthProcessState& auth, const std::optional<std::string>& previous_fp,
                                          std::string_view new_fp);

// Sends "auth_reload" to the service (2 s reply limit) as a task on the blocking pool of the
// state's `reload_runtime` and returns at once; a channel error is logged as
// "[Auth:lifecycle] auth_reload IPC failed: {}", a reply is dropped unread. Callers check first
// that this process is not the service.
void schedule_service_auth_reload(AuthProcessState& auth);

// The answer of "write_auth_json" while the service owns the sign-in:
// {"ack": true, "handoff": "seed_credentials", "written": false}. Logs the hand-off line.
nlohmann::json write_auth_json_scalar_handoff_ack();

}  // namespace corvane::auth
