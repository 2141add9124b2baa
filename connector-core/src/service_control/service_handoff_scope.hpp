#pragma once
// Refresh ownership handed to the background service while the application stops, replaces
// or restarts it: the depth of hand-offs in progress in this program and the scope that holds
// one. The sign-in (auth/) reads the depth; service management enters the scope.

#include <atomic>
#include <cstdint>

namespace corvane::daemon {

// Above 0 while a hand-off is in progress: the service owns token refresh meanwhile. The
// program keeps one for its life (the sign-in's state holds it); any thread.
struct ServiceHandoffDepth {
  std::atomic<std::uint64_t> depth{0};

  bool in_progress() const { return depth.load() > 0; }
};

// Raises the depth on entry and lowers it on every way out, never below 0. The rise from 0
// logs "[AuthHandoff] handoff started — refresh ownership latched to service", the fall to 0
// "[AuthHandoff] handoff ended — refresh ownership normal". Nested scopes keep the service the
// owner until the outermost one ends.
class ServiceHandoffScope {
 public:
  explicit ServiceHandoffScope(ServiceHandoffDepth& handoff);
  ~ServiceHandoffScope();
  ServiceHandoffScope(const ServiceHandoffScope&) = delete;
  ServiceHandoffScope& operator=(const ServiceHandoffScope&) = delete;

  // The leaving step on its own: what the destructor does.
  static void leave(ServiceHandoffDepth& handoff);

 private:
  ServiceHandoffDepth& handoff_;
};

}  // namespace corvane::daemon
