#pragma once
// What one program keeps of the sign-in in memory for its life. The program builds one and
// hands it to the commands that read or change it, so a test builds its own.

#include <chrono>
#include <memory>

#include "auth/access_adoption.hpp"
#include "auth/api_host_fallback.hpp"
#include "auth/auth_health_publish.hpp"
#include "auth/auth_refresh_heartbeat.hpp"
#include "auth/auth_refresh_inflight.hpp"
#include "auth/auth_refresh_owner.hpp"
#include "auth/auth_seed_complete.hpp"
#include "auth/auth_seed_nonce.hpp"
#include "auth/dead_refresh_fps.hpp"
#include "auth/refresh_outcome_memory.hpp"
#include "auth/service_refresh_slots.hpp"
#include "auth/session_dead.hpp"
#include "auth/zelto_bridge_wake.hpp"
#include "ipc/ipc_client.hpp"
#include "service_control/instance_liveness.hpp"
#include "service_control/service_handoff_scope.hpp"

namespace corvane::runtime {
class Runtime;
}

namespace corvane::auth {

// How long this program waits for the service's reply to its sign-in requests.
struct ServiceReplyLimits {
  std::chrono::milliseconds ensure_fresh_token{std::chrono::seconds(15)};
  std::chrono::milliseconds auth_reload{std::chrono::seconds(2)};
};

struct AuthProcessState {
  // The service's listener forwards the health to its subscribed application; the
  // application's forwards nothing. A revoked family is reported to the program's `incidents`
  // (none in tests).
  explicit AuthProcessState(std::shared_ptr<AuthHealthListener> health_listener,
                            std::shared_ptr<incident_reports::IncidentOutbox> incidents = nullptr)
      : health(std::move(health_listener), std::move(incidents)) {}

  AuthHealthPublisher health;
  auth_session_adopt::AccessAdoption adoption;
  auth_refresh_owner::SeenOwnerLabel refresh_owner_seen;
  // The alternate API host of the sign-in and the fleet uploads.
  api_hostname::HostFallback api_fallback;
  PendingSeedNonce seed_nonce;
  SeedCompleteLatch seed_complete;
  SeedDeniedReports seed_denied;
  SessionDeadMark session_dead;
  DeadRefreshFps dead_refresh;
  RefreshOutcomeMemory refresh_outcome;
  ServiceRefreshWake service_wake;
  ServiceMemoryRefreshFp service_memory_fp;
  // At most one token refresh at a time in this program; tasks release it until the state goes.
  auth_refresh_inflight::RefreshSlot refresh_slot;
  // Bumped by sign-in events; the relay bridge of the application watches it.
  zelto_bridge_wake::BridgeWake bridge_wake;
  // Written only in the service, which answers token requests from several threads.
  auth_refresh_owner::HeartbeatThrottle service_heartbeat;
  // The application's runtime, whose blocking pool sends "auth_reload" to the service. Set once
  // before the state is shared and only read afterwards; the service leaves it empty.
  std::weak_ptr<runtime::Runtime> reload_runtime;
  // Raised by the application while it stops or replaces the service; the service leaves it 0.
  daemon::ServiceHandoffDepth service_handoff;
  // The instance hand-off the application runs while it replaces the service; the service never
  // raises it. Shared with the update check, which may outlive a caller's reference.
  const std::shared_ptr<instance_liveness::OwnHandoff> instance_handoff =
      std::make_shared<instance_liveness::OwnHandoff>();
  // The program's client of the service socket: every query of this program goes through it.
  const std::shared_ptr<ipc::ServiceClient> service_client = std::make_shared<ipc::ServiceClient>();
  ServiceReplyLimits service_reply_limits;
};

}  // namespace corvane::auth
