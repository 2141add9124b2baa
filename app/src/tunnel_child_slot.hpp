#pragma once
// The tunnel client process that this application started, if any. Service staging stores
// it when it starts a tunnel; the main-window policy stops it when the window is destroyed or
// another instance forces this one to quit.

#include <memory>

#include "common/poison_mutex.hpp"

namespace corvane::app {

// A running tunnel client as the application holds it.
class TunnelChild {
 public:
  virtual ~TunnelChild() = default;
  // Stops the client process; called at most once per stop request, under the slot's lock.
  virtual void shutdown() = 0;
};

using TunnelChildSlot = PoisonMutex<std::shared_ptr<TunnelChild>>;

// Stops the tunnel held in the slot, if any, and empties it. A poisoned slot skips the stop.
void stop_tunnel_in_slot(TunnelChildSlot& slot);

}  // namespace corvane::app
