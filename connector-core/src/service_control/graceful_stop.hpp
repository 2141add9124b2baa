#pragma once
// Stopping the background service politely, then firmly, within fixed bounds: the socket
// request "prepare_shutdown", the service manager's stop (SIGTERM when that fails), up to
// 10 s for it to go, then SIGKILL and 2 s more. Used before the service is replaced and
// before the catalogue is rebuilt.

#include <cstdint>

#include "platform/service_manager.hpp"
#include "service_control/service_handoff_scope.hpp"

namespace corvane::ipc {
class ServiceClient;
}

namespace corvane::daemon {

struct GracefulStopOutcome {
  std::uint64_t held_ms = 0;  // from the start to the end of the polite wait; 0 without a service
  bool exited = false;        // no process answers to the service's id any more (or there was none)
  bool forced = false;        // SIGKILL was sent
};

// Blocking, about 14 s at most; never fails. Refresh stays with the service (`handoff` raised)
// throughout, unless a hand-off is already in progress. "prepare_shutdown" goes over `client`.
GracefulStopOutcome graceful_stop_service_for_update(platform::service_manager::ServiceManager& services,
                                                     ServiceHandoffDepth& handoff, const ipc::ServiceClient& client);

}  // namespace corvane::daemon
