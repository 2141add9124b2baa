#include "model/transport_kind.hpp"

#include <utility>

#include "model/renderer.hpp"

namespace corvane::renderer {

namespace {

struct NamedKind {
  std::string_view transport_type;
  TransportKind kind;
};

// The one place a transport type text is compared: every other module asks for the kind.
constexpr NamedKind kNamedKinds[] = {
    {"upnp", TransportKind::upnp},
    {"openhome", TransportKind::openhome},
    {"raat", TransportKind::raat},
    {"bluesound", TransportKind::bluesound},
    {"local-native", TransportKind::local_native},
};

}  // namespace

std::optional<TransportKind> named_transport_kind(std::string_view transport_type) {
  for (const auto& named : kNamedKinds) {
    if (named.transport_type == transport_type) return named.kind;
  }
  return std::nullopt;
}

TransportKind transport_kind_from(std::string_view transport_type) {
  return named_transport_kind(transport_type).value_or(TransportKind::upnp);
}

bool is_kind(std::string_view transport_type, TransportKind kind) {
  return transport_kind_from(transport_type) == kind;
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
