#pragma once
// Refresh ownership handed to the background service while the application stops, replaces
// or restarts it: the process-wide depth of hand-offs in progress and the scope that holds
// one. The sign-in (auth/) reads the depth; service management enters the scope.

#include <atomic>
#include <cstdint>

namespace corvane::daemon {

// Above 0 while a hand-off is in progress: the service owns token refresh meanwhile.
std::atomic<std::uint64_t>& service_handoff_depth();

// Raises the depth on entry and lowers it on every way out, never below 0. The rise from 0
// logs "[AuthHandoff] handoff started — refresh ownership latched to service", the fall to 0
// "[AuthHandoff] handoff ended — refresh ownership normal". Nested scopes keep the service the
// owner until the outermost one ends.
class ServiceHandoffScope {
 public:
  ServiceHandoffScope();
  ~ServiceHandoffScope();
  ServiceHandoffScope(const ServiceHandoffScope&) = delete;
  ServiceHandoffScope& operator=(const ServiceHandoffScope&) = delete;

  // The leaving step on its own: what the destructor does.
  static void leave();
};

}  // namespace corvane::daemon
