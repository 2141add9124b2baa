#pragma once
// The protocol a renderer is driven by, read once from its transport type text so the
// commands branch on a value instead of comparing strings on every call.

#include <optional>
#include <string>
#include <string_view>

namespace corvane::renderer {

struct Renderer;

enum class TransportKind {
  upnp,
  openhome,
  raat,
  bluesound,
  local_native,
};

// "openhome", "raat", "bluesound" and "local-native" name their kinds; every other text
// (the default "upnp" included) is a UPnP renderer, as it always was.
TransportKind transport_kind_from(std::string_view transport_type);

// The kind the text names exactly, or none: an unknown text is driven as UPnP but is not "upnp".
std::optional<TransportKind> named_transport_kind(std::string_view transport_type);

// Whether the text is driven as `kind` (transport_kind_from's answer).
bool is_kind(std::string_view transport_type, TransportKind kind);

// The kind the registry computed when the record was put into the map. It is derived from
// transport_type, which the record's equality already compares, so it takes no part in it.
struct RegisteredTransportKind {
  std::optional<TransportKind> kind;
  bool operator==(const RegisteredTransportKind&) const { return true; }
};

// The registered kind, or for a record the registry has not seen yet (a private copy being
// built by discovery) the kind of its transport type text.
TransportKind transport_kind_of(const Renderer& renderer);

// Computes and keeps the kind on the record; the registry calls it when the record is
// inserted or replaced.
void register_transport_kind(Renderer& renderer);

// Changes the transport type text and, for a registered record, its kind with it, so the
// two never disagree.
void set_transport_type(Renderer& renderer, std::string transport_type);

}  // namespace corvane::renderer
