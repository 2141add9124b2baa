#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging/logging.hpp"
#include "playback/pause_seek_apply.hpp"
#include "playback/play_confirm_wait.hpp"
#include "transport/local_hold_pause.hpp"
#include "transport/renderer_driver.hpp"
#include "transport/monitor_registry.hpp"
#include "transport/stop_for_pause.hpp"
#include "transport/transport_command_support.hpp"
#include "transport/transport_commands.hpp"
#include "transport/transport_areas.hpp"
#include "transport/transport_runtime.hpp"
#include "state/app_state_lock.hpp"
#include "proxy/listener.hpp"

namespace corvane::commands {
namespace {

constexpr std::string_view kTransportResumeTarget = "corvane_connector_core::commands";

Status hold_release(transport::TransportAreas& areas, control_url::ControlUrlNetwork& network, const SharedState& state,
                    const play_wire::PlayWire& wire, const renderer::Renderer& renderer) {
  auto& holds = areas.local_holds();
  const auto seconds = holds.latched_seek_seconds(renderer.id);
  holds.clear_renderer_session(renderer.id);
  stop_for_pause::clear_pause_position(transport::runtime_of(*state).pause_positions, renderer.id);
  if (seconds) {
    const Status sought = pause_seek_apply::apply_upnp_seek(wire, state, renderer.id, renderer.ip, *seconds);
    if (sought) return {};
    // The held stream was only halted: with the halt lifted the renderer fetches on from where
    // it stopped, so a position that cannot be applied is not worth failing the resume for.
    CORVANE_LOG_WARN(kTransportResumeTarget, "play: hold release seek to {}s not applied ({}) \u2014 resuming the held stream",
                     *seconds, sought.error().message);
  }
  CommandRoads roads(areas, network, state, wire);
  return avtransport_roads::send_play(roads, wire, renderer.id, false);
}

}  // namespace

soap::PlayConfirmOutcome CommandRoads::wait_for_playing(const std::string& control_url,
                                                        const soap::RendererIdentity& renderer) {
  return play_confirm_wait::poll_transport_after_play(wire_, diagnostics_, proxy::runtime_of(*state_), control_url, renderer,
                                                      std::nullopt);
}

Status play(transport::TransportAreas& areas, playback::PlayDiagnostics* diagnostics,
            control_url::ControlUrlNetwork& network, const SharedState& state, std::string_view renderer_id,
            const play_wire::PlayWire& wire) {
  auto renderer = copy_renderer(*state, renderer_id);
  if (!renderer) return std::move(renderer).error();
  write_transport_beacon("play", fmt::format("play \u2192 {}", renderer->name), renderer->name, renderer->ip,
                         nlohmann::json{{"transport_type", renderer->transport_type}});
  Status resumed;
  if (areas.local_holds().is_active(renderer_id)) {
    resumed = hold_release(areas, network, state, wire, *renderer);
  } else {
    const renderer_driver::RendererDriver& driver = renderer_driver::driver_for(renderer::transport_kind_of(*renderer));
    CommandRoads roads(areas, network, state, wire, diagnostics);
    resumed = driver.resume(roads.call_for(*renderer));
    if (!driver.rearms_monitor_after_resume()) return resumed;
  }
  // Pause ended the renderer's watch; without it no position or track end would follow.
  if (resumed) rearm_transport_monitor(areas, state, renderer_id, "resume");
  return resumed;
}

}  // namespace corvane::commands
