#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging/log_sanitizer.hpp"
#include "logging/logging.hpp"
#include "playback/pause_seek_apply.hpp"
#include "playback/transport.hpp"
#include "proxy/port_state.hpp"
#include "proxy/streams.hpp"
#include "renderers/capabilities/advertised_sink_mime.hpp"
#include "renderers/capabilities/local_file_format_route.hpp"
#include "state/app_state_lock.hpp"
#include "transport/renderer_driver.hpp"
#include "transport/transport_command_support.hpp"
#include "transport/transport_commands.hpp"
#include "transport/transport_areas.hpp"
#include "model/renderer_profile.hpp"
#include "proxy/listener.hpp"
#include "renderers/capabilities/verified_device_formats.hpp"

namespace corvane::commands {
namespace {

constexpr std::string_view kTransportSeekTarget = "corvane_connector_core::commands";

struct FallbackInputs {
  state::LocalPlaybackSession session;
  renderer::Renderer renderer;
  std::shared_ptr<PoisonMutex<state::ProxySessionMap>> sessions;
  std::uint16_t proxy_port = 0;
};

Result<FallbackInputs> fallback_inputs(const SharedState& state, std::string_view renderer_id) {
  FallbackInputs inputs;
  {
    auto locked = state->lock();
    if (!locked) return locked.error();
    const auto found = (*locked)->local_playback_sessions.find(std::string(renderer_id));
    if (found == (*locked)->local_playback_sessions.end()) {
      return fail("Seek failed and no local file session for fallback");
    }
    inputs.session = found->second;
  }
  CORVANE_LOG_INFO(kTransportSeekTarget, "[seek] Token likely expired, re-issuing fresh proxy URL for renderer {}", renderer_id);
  auto locked = state->lock();
  if (!locked) return locked.error();
  const auto found = (*locked)->renderers.find(std::string(renderer_id));
  if (found == (*locked)->renderers.end()) return fail(fmt::format("Renderer {} not found", renderer_id));
  inputs.renderer = found->second;
  inputs.sessions = (*locked)->proxy_sessions;
  inputs.proxy_port = (*locked)->proxy_port;
  return inputs;
}

}  // namespace

Result<avtransport_roads::FreshStream> CommandRoads::sign_fresh_stream(std::string_view renderer_id,
                                                                       std::uint32_t) {
  const SharedState& state = state_;
  auto inputs = fallback_inputs(state, renderer_id);
  if (!inputs) return std::move(inputs).error();
  const auto& session = inputs->session;
  const auto& renderer = inputs->renderer;
  if (!inputs->sessions) return fail("Proxy not started \u2014 cannot re-register local file");
  avtransport_roads::FreshStream fresh;
  fresh.offset_in_url =
      renderer::device_profile_of(renderer).has(device_profile::DeviceFlag::breaks_on_stop_before_set);
  if (fresh.offset_in_url) return fresh;  // refused by the fallback: nothing to register
  const std::uint16_t port = proxy::effective_proxy_port(*proxy::runtime_of(*state).bound_port, inputs->proxy_port);
  const std::string mime = proxy_session::content_type_for_audio_path(session.file_path);
  const auto route = renderer_capabilities::local_file_format_route::route_local_file_format(
      verified_device_formats::verified_formats_of(*state), session.file_path, mime, renderer.name,
      renderer::device_profile_of(renderer), renderer.caps, renderer.sink_protocols);
  if (route.error) return fail(*route.error);
  auto url = proxy::register_local_file(*proxy::runtime_of(*state).lan_address, *proxy::runtime_of(*state).bound_port,
                                        *proxy::runtime_of(*state).session_watches, *inputs->sessions,
                                        session.file_path, renderer.ip, port, proxy_session::StreamConsumer::Network,
                                        route.transcode, false, route.pcm_rate);
  if (!url) return std::move(url).error();
  fresh.stream_uri = *url;
  const auto protocol = renderer_capabilities::advertised_sink_mime::select_mime_and_protocol(route.mime, renderer.caps,
                                                                                              renderer.sink_protocols);
  transport::DidlItem item;
  item.title = session.title;
  item.artist = session.artist;
  item.album = session.album;
  item.protocol_info = protocol.second;
  item.duration_attr = transport::format_duration_attr(session.duration_secs);
  item.stream_url = fresh.stream_uri;
  const std::string didl = transport::build_didl_lite(item);
  CORVANE_LOG_INFO(kTransportSeekTarget, "[set_uri] DIDL ({}ch): {}", didl.size(),
                   log_sanitizer::redact_stream_secrets(didl.substr(0, 500)));
  fresh.escaped_didl = transport::xml_escape(didl);
  return fresh;
}

void CommandRoads::record_last_uri(std::string_view renderer_id, const std::string& uri, const std::string& escaped_didl) {
  auto locked = state_->lock();
  if (!locked) return;
  const auto found = (*locked)->renderers.find(std::string(renderer_id));
  if (found == (*locked)->renderers.end()) return;
  found->second.last_uri = uri;
  found->second.last_uri_metadata = escaped_didl;
}

Status seek(transport::TransportAreas& areas, control_url::ControlUrlNetwork& network, const SharedState& state,
            std::string_view renderer_id, std::uint32_t seconds, const play_wire::PlayWire& wire) {
  auto renderer = copy_renderer(*state, renderer_id);
  if (!renderer) return std::move(renderer).error();
  write_transport_beacon("seek", fmt::format("seek \u2192 {} at {}s", renderer->name, seconds), renderer->name,
                         renderer->ip, nlohmann::json{{"seconds", seconds}});
  CommandRoads roads(areas, network, state, wire);
  return renderer_driver::driver_for(renderer::transport_kind_of(*renderer)).seek(roads.call_for(*renderer), seconds);
}

Status transport_seek(transport::TransportAreas& areas, control_url::ControlUrlNetwork& network, const SharedState& state,
                      std::string_view renderer_id, std::uint32_t seconds, const play_wire::PlayWire& wire) {
  auto renderer = copy_renderer(*state, renderer_id);
  if (!renderer) return std::move(renderer).error();
  CommandRoads roads(areas, network, state, wire);
  return renderer_driver::driver_for(renderer::transport_kind_of(*renderer)).plain_seek(roads.call_for(*renderer), seconds);
}

}  // namespace corvane::commands
