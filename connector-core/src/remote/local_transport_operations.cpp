// The operations of the transport command table: the play road, the transport commands and
// multizone, each called as the web view's own command would call it.
#include <nlohmann/json.hpp>

#include "advance/multizone.hpp"
#include "remote/local_transport_http.hpp"
#include "transport/transport_commands.hpp"
#include "transport/transport_info_commands.hpp"
#include "transport/volume_commands.hpp"

namespace corvane::local_transport_http {

TransportOperations TransportOperations::real() {
  TransportOperations ops;
  ops.play = [](const SharedState& state, const std::string& id) { return commands::play(state, id); };
  ops.pause = [](const SharedState& state, const std::string& id) { return commands::pause(state, id); };
  ops.stop = [](const SharedState& state, const std::string& id) { return commands::stop(state, id); };
  ops.clear_next_uri = [](const SharedState& state, const std::string& id) {
    return commands::clear_next_uri(state, id);
  };
  ops.seek = [](const SharedState& state, const std::string& id, std::uint32_t seconds) {
    return commands::seek(state, id, seconds);
  };
  ops.get_volume = [](const SharedState& state, const std::string& id) { return commands::get_volume(state, id); };
  ops.set_volume = [](const SharedState& state, const std::string& id, std::uint8_t volume) {
    commands::set_volume(state, id, volume);
  };
  ops.get_transport_info = [](const SharedState& state, const std::string& id) {
    return commands::get_transport_info(state, id);
  };
  ops.play_uri = [](const SharedState& state, const commands::PlayUriRequest& request) {
    return commands::play_uri(state, request);
  };
  ops.set_next_uri = [](const SharedState& state, const commands::SetNextUriRequest& request) {
    return commands::set_next_uri(state, request);
  };
  ops.play_local_file = [](const SharedState& state,
                           const commands::PlayLocalFileRequest& request) -> Result<nlohmann::json> {
    // The relay form: nothing is emitted to the web view, whichever path delivered it.
    commands::PlayLocalFileContext context;
    auto played = commands::play_local_file_impl(state, request, context);
    if (!played) return std::move(played).error();
    return nlohmann::json(play_result::to_json(*played));
  };
  ops.multizone_play = [](const SharedState& state,
                          const multizone::MultizonePlayRequest& request) -> Result<nlohmann::json> {
    auto wire = multizone::GroupWire::real_through_proxy_of(state);
    auto results = multizone::multizone_play(state, request, wire, multizone::orchestration_timing());
    if (!results) return std::move(results).error();
    return nlohmann::json(multizone::to_json(*results));
  };
  ops.multizone_pause = [](const SharedState& state) { return multizone::multizone_pause(state); };
  ops.multizone_stop = [](const SharedState& state) { return multizone::multizone_stop(state); };
  return ops;
}

}  // namespace corvane::local_transport_http
