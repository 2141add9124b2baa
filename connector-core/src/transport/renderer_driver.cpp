#include "transport/renderer_driver.hpp"

#include "playback/pause_seek_apply.hpp"
#include "state/app_state_lock.hpp"
#include "transport/local_hold_pause.hpp"
#include "transport/stop_for_pause.hpp"
#include "transport/transport_areas.hpp"
#include "transport/transport_command_support.hpp"
#include "transport/transport_runtime.hpp"

namespace corvane::commands {

upnp::AvTransportClient CommandRoads::avtransport(std::string_view renderer_id) {
  return avtransport_for(network_, state_, wire_, renderer_id);
}

Result<renderer::Renderer> CommandRoads::record_now(std::string_view renderer_id) {
  return copy_renderer(*state_, renderer_id);
}

bool CommandRoads::records_poisoned() const { return state_->is_poisoned(); }

void CommandRoads::keep_stream_renderer_ip(std::string_view renderer_id, std::string_view ip) {
  pause_seek_apply::touch_proxy_session_ip(state_, renderer_id, ip);
}

std::optional<std::uint64_t> CommandRoads::latch_position(const renderer::Renderer& renderer) {
  return stop_for_pause::latch_pause_position_from_avt(transport::runtime_of(*state_).pause_positions, wire_, renderer.id,
                                                       renderer.control_url);
}

std::optional<std::uint64_t> CommandRoads::take_latched_position_ms(std::string_view renderer_id) {
  return stop_for_pause::take_pause_position_ms(transport::runtime_of(*state_).pause_positions, renderer_id);
}

std::optional<bool> CommandRoads::soap_pause_works(std::string_view renderer_id) {
  switch (areas_.local_holds().probe_state(renderer_id)) {
    case local_hold_pause::SoapPauseProbe::Works:
      return true;
    case local_hold_pause::SoapPauseProbe::Fails:
      return false;
    case local_hold_pause::SoapPauseProbe::NotProbed:
      break;
  }
  return std::nullopt;
}

void CommandRoads::remember_soap_pause(std::string_view renderer_id, bool worked) {
  areas_.local_holds().remember_probe(renderer_id, worked);
}

renderer_driver::DriverCall CommandRoads::call_for(const renderer::Renderer& renderer) {
  renderer_clients::renderer_clients_of(*state_)->keep_services_of(renderer);
  return renderer_driver::DriverCall{renderer, wire_, *this, *this, *this, *this, areas_.listening_evidence(), areas_.bluos(),
                                     areas_.exclusive_output()};
}

}  // namespace corvane::commands
