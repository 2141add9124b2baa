#include "renderers/renderer_driver.hpp"

namespace corvane::renderer_driver {

const RendererDriver& driver_for(renderer::TransportKind kind) {
  switch (kind) {
    case renderer::TransportKind::local_native:
      return local_exclusive_driver();
    case renderer::TransportKind::bluesound:
      return bluos_driver();
    case renderer::TransportKind::openhome:
      return openhome_driver();
    case renderer::TransportKind::raat:
      return raat_driver();
    case renderer::TransportKind::upnp:
      break;
  }
  return upnp_driver();
}

}  // namespace corvane::renderer_driver
