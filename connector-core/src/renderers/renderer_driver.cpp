#include "renderers/renderer_driver.hpp"

#include "renderers/openhome/openhome_playlist.hpp"
#include "renderers/upnp/avtransport_roads.hpp"

namespace corvane::renderer_driver {

Status RendererDriver::plain_seek(const DriverCall& call, std::uint32_t seconds) const {
  return avtransport_roads::plain_seek(call, seconds);
}

Status RendererDriver::release_stop(const renderer::Renderer& renderer, const play_wire::PlayWire& wire,
                                    const BluosStop&) const {
  if (!renderer.control_url.empty()) {
    if (auto sent = wire.avtransport(renderer.control_url).stop(); !sent) return std::move(sent).error();
  } else if (!renderer.openhome_playlist_url.empty()) {
    const std::string& url = renderer.openhome_playlist_url;
    if (auto sent = openhome::playlist_stop(wire.openhome_playlist(url), url); !sent) return std::move(sent).error();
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
