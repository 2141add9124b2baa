#include "renderers/renderer_driver.hpp"

#include "logging/logging.hpp"
#include "renderers/upnp/avtransport_roads.hpp"

namespace corvane::renderer_driver {
namespace {

constexpr std::string_view kOpenHomeTarget = "corvane_connector_core::openhome";

}  // namespace

Status RendererDriver::plain_seek(const DriverCall& call, std::uint32_t seconds) const {
  return avtransport_roads::plain_seek(call, seconds);
}

Status RendererDriver::release_stop(const renderer::Renderer& renderer, const play_wire::PlayWire& wire,
                                    const BluosStop&) const {
  if (!renderer.control_url.empty()) {
    if (auto sent = wire.avtransport(renderer.control_url).stop(); !sent) return std::move(sent).error();
  } else if (!renderer.openhome_playlist_url.empty()) {
    if (auto sent = wire.openhome_playlist(renderer.openhome_playlist_url).stop(); !sent) {
      return std::move(sent).error();
    }
    CORVANE_LOG_INFO(kOpenHomeTarget, "[OpenHome] Stop \u2192 OK on {}", renderer.openhome_playlist_url);
  }
  return {};
}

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

const RendererDriver& driver_of(const renderer::Renderer& renderer) {
  return driver_for(renderer::transport_kind_of(renderer));
}

}  // namespace corvane::renderer_driver
