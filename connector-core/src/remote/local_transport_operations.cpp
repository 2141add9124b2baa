// The operations of the transport command table: the play road, the transport commands and
// multizone, each called as the web view's own command would call it.
#include <nlohmann/json.hpp>

#include "playback/playback_areas.hpp"
#include "state/app_state_lock.hpp"
#include "advance/multizone.hpp"
#include "remote/local_transport_http.hpp"
#include "renderers/upnp/renderer_clients.hpp"
#include "transport/transport_areas.hpp"
#include "transport/transport_commands.hpp"
#include "transport/transport_info_commands.hpp"
#include "transport/volume_commands.hpp"

namespace corvane::local_transport_http {

TransportOperations TransportOperations::real(transport::TransportAreas& transport, playback::PlaybackAreas& playback) {
  TransportOperations ops;
  ops.play = [&transport, &playback](const SharedState& state, const std::string& id) {
    return commands::play(transport, playback.diagnostics(), playback.control_url_network(), state, id);
  };
  ops.pause = [&transport, &playback](const SharedState& state, const std::string& id) {
    return commands::pause(transport, playback.control_url_network(), state, id);
  };
  ops.stop = [&transport, &playback](const SharedState& state, const std::string& id) {
    return commands::stop(transport, playback.control_url_network(), state, id);
  };
  ops.clear_next_uri = [&playback](const SharedState& state, const std::string& id) {
    return commands::clear_next_uri(playback.diagnostics(), state, id);
  };
  ops.seek = [&transport, &playback](const SharedState& state, const std::string& id, std::uint32_t seconds) {
    return commands::seek(transport, playback.control_url_network(), state, id, seconds);
  };
  ops.get_volume = [&transport](const SharedState& state, const std::string& id) {
    return commands::get_volume(transport, state, id);
  };
  ops.set_volume = [&transport](const SharedState& state, const std::string& id, std::uint8_t volume) {
    commands::set_volume(transport, state, id, volume);
  };
  ops.get_transport_info = [&transport](const SharedState& state, const std::string& id) {
    return commands::get_transport_info(transport.local_holds(), state, id);
  };
  ops.play_uri = [&playback](const SharedState& state, const commands::PlayUriRequest& request) {
    return commands::play_uri(playback, state, request);
  };
  ops.set_next_uri = [&playback](const SharedState& state, const commands::SetNextUriRequest& request) {
    return commands::set_next_uri(playback.diagnostics(), state, request);
  };
  ops.play_local_file = [&transport, &playback](const SharedState& state,
                           const commands::PlayLocalFileRequest& request) -> Result<nlohmann::json> {
    // The relay form: nothing is emitted to the web view, whichever path delivered it, and a
    // remote caller gets an answer while a sleeping share is still waking.
    commands::PlayLocalFileContext context;
    context.bounded_probe = true;
    auto played = commands::play_local_file_impl(playback, transport, state, request, context);
    if (!played) return std::move(played).error();
    return nlohmann::json(play_result::to_json(*played));
  };
  ops.multizone_play = [&transport, &playback](const SharedState& state,
                          const multizone::MultizonePlayRequest& request) -> Result<nlohmann::json> {
    auto wire = multizone::GroupWire::real_through_proxy_of(state, playback.control_url_network());
    auto results = multizone::multizone_play(transport, state, request, wire, multizone::orchestration_timing());
    if (!results) return std::move(results).error();
    return nlohmann::json(multizone::to_json(*results));
  };
  ops.multizone_pause = [](const SharedState& state) { return multizone::multizone_pause(state); };
  ops.multizone_stop = [&playback](const SharedState& state) {
    const auto wire =
        multizone::GroupWire::real(playback.control_url_network(), renderer_clients::renderer_clients_of(*state));
    return multizone::multizone_stop(state, wire);
  };
  return ops;
}

}  // namespace corvane::local_transport_http
