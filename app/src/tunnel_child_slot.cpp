#include "tunnel_child_slot.hpp"

namespace corvane::app {

void stop_tunnel_in_slot(TunnelChildSlot& slot) {
  auto held = slot.lock();
  if (held.was_poisoned()) return;
  if (std::shared_ptr<TunnelChild> child = std::exchange(*held, nullptr)) child->shutdown();
}

}  // namespace corvane::app
