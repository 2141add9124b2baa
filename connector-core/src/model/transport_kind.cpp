#include "model/transport_kind.hpp"

#include <utility>

#include "model/renderer.hpp"

namespace corvane::renderer {

TransportKind transport_kind_from(std::string_view transport_type) {
  if (transport_type == "openhome") return TransportKind::openhome;
  if (transport_type == "raat") return TransportKind::raat;
  if (transport_type == "bluesound") return TransportKind::bluesound;
  if (transport_type == "local-native") return TransportKind::local_native;
  return TransportKind::upnp;
}

TransportKind transport_kind_of(const Renderer& renderer) {
  return renderer.registered_kind.kind.value_or(transport_kind_from(renderer.transport_type));
}

void register_transport_kind(Renderer& renderer) {
  renderer.registered_kind.kind = transport_kind_from(renderer.transport_type);
}

void set_transport_type(Renderer& renderer, std::string transport_type) {
  renderer.transport_type = std::move(transport_type);
  if (renderer.registered_kind.kind) register_transport_kind(renderer);
}

}  // namespace corvane::renderer
