#pragma once
// Which program may refresh the shared sign-in. The background service owns refresh while the
// application hands work over to it, or while "service.lock" names a live service whose
// refresh heartbeat is fresh; otherwise the application refreshes itself. Every test reads the
// files afresh; ownership moves without any message between the programs.

#include <atomic>
#include <cstdint>
#include <string_view>

#include "common/result.hpp"
#include "service_control/service_handoff_scope.hpp"

namespace corvane::auth {
struct AuthProcessState;
}  // namespace corvane::auth

namespace corvane::auth::auth_refresh_owner {

enum class OwnerLabel : std::uint8_t {
  Service = 0,    // "service": this process holds "service.lock" (it is the service)
  GuiViaIpc = 1,  // "gui_via_ipc": the service owns refresh; ask it over the socket
  GuiLegacy = 2,  // "gui_legacy": the service does not own refresh; refresh here
};

std::string_view owner_label_text(OwnerLabel label);

// The label the program saw last, "service" before its first look; any thread.
struct SeenOwnerLabel {
  std::atomic<std::uint8_t> last{static_cast<std::uint8_t>(OwnerLabel::Service)};
};

// `handoff` is the program's own depth of hand-offs to the service (the sign-in state's).

// A hand-off is in progress, or the lock holder lives and its heartbeat is fresh.
bool service_refresh_heartbeat_alive(const daemon::ServiceHandoffDepth& handoff);

// The service owns refresh: a hand-off, this process is the service, or a fresh heartbeat.
bool service_refresh_owner_active(const daemon::ServiceHandoffDepth& handoff);
bool refresh_owner_inactive(const daemon::ServiceHandoffDepth& handoff);

// The service owns refresh and this process is not the service: ask it, never refresh here.
bool gui_refresh_must_defer_to_service(const daemon::ServiceHandoffDepth& handoff);

// The refresh grant's rule: the owner when the service owns refresh, every other process when
// it does not.
bool may_refresh_in_this_process(const daemon::ServiceHandoffDepth& handoff);

// A 401 must not force a refresh: the session is dead, or the refresh token on disk belongs to
// a family marked dead. False when "auth.json" has no readable refresh token.
bool tunnel_refresh_suppressed(AuthProcessState& auth);

OwnerLabel current_owner_label(const daemon::ServiceHandoffDepth& handoff);
std::string_view refresh_owner_label(const daemon::ServiceHandoffDepth& handoff);

// Records the label seen now; a change from the last one seen writes one "auth_owner_flip".
void note_refresh_owner_state(const daemon::ServiceHandoffDepth& handoff, SeenOwnerLabel& seen, std::string_view caller);

// The warning line and the "auth_owner_flip" beacon.
void emit_auth_owner_flip(std::string_view from, std::string_view to, std::string_view reason,
                          std::string_view caller);

// The refresh gate: fails with "refresh owned by corvane-service — use ensure_fresh_token"
// (and a flip beacon at every refusal) while the service owns refresh and this process is not
// the service.
Status block_gui_refresh_rotation(const daemon::ServiceHandoffDepth& handoff, std::string_view caller);

}  // namespace corvane::auth::auth_refresh_owner
