#include "transport/renderer_driver.hpp"

#include "transport/avtransport_roads.hpp"
#include "transport/transport_areas.hpp"
#include "transport/transport_command_support.hpp"

namespace corvane::commands {

upnp::AvTransportClient CommandRoads::avtransport(std::string_view renderer_id) {
  return avtransport_for(network_, state_, wire_, renderer_id);
}

Status CommandRoads::pause(const renderer::Renderer& renderer) {
  return avtransport_pause(areas_, network_, state_, wire_, renderer.id);
}

Status CommandRoads::resume(const renderer::Renderer& renderer) {
  return avtransport_resume(areas_, diagnostics_, network_, state_, wire_, renderer);
}

Status CommandRoads::seek(const renderer::Renderer& renderer, std::uint32_t seconds) {
  return avtransport_seek(network_, state_, wire_, renderer, seconds);
}

Status CommandRoads::plain_seek(const renderer::Renderer& renderer, std::uint32_t seconds) {
  return avtransport_plain_seek(state_, wire_, renderer, seconds);
}

renderer_driver::DriverCall CommandRoads::call_for(const renderer::Renderer& renderer) {
  return renderer_driver::DriverCall{renderer, wire_, *this, areas_.listening_evidence(), areas_.bluos(),
                                     areas_.exclusive_output()};
}

}  // namespace corvane::commands
