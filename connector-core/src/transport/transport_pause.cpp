#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "discovery/probe_requests.hpp"
#include "logging/logging.hpp"
#include "proxy/listener.hpp"
#include "proxy/streams.hpp"
#include "transport/local_hold_pause.hpp"
#include "transport/renderer_driver.hpp"
#include "transport/monitor_registry.hpp"
#include "transport/stop_for_pause.hpp"
#include "transport/track_end_bookkeeping.hpp"
#include "transport/transport_command_support.hpp"
#include "transport/transport_commands.hpp"
#include "transport/transport_areas.hpp"
#include "transport/transport_runtime.hpp"
#include "state/app_state_lock.hpp"

namespace corvane::commands {
namespace {

constexpr std::string_view kTransportPauseTarget = "corvane_connector_core::commands";

}  // namespace

Status CommandRoads::hold_stream(const renderer::Renderer& renderer, std::optional<std::uint64_t> latched) {
  const SharedState& state = state_;
  const play_wire::PlayWire& wire = wire_;
  const std::string& id = renderer.id;
  if (!renderer.last_uri || renderer.last_uri->empty()) {
    avtransport_roads::log_pause_outcome(id, renderer.name, "pause_failed", "no_last_uri");
    return fail("pause_failed: no active stream URI");
  }
  const auto session = proxy::session_id_from_stream_url(*renderer.last_uri);
  if (!session) {
    avtransport_roads::log_pause_outcome(id, renderer.name, "pause_failed", "not_proxy_uri");
    return fail("pause_failed: stream is not a proxy session");
  }
  const auto halts = proxy::runtime_of(*state).stream_halts;
  halts->request_session_halt(*session);
  const auto started = wire.now();
  while (wire.now() - started < kHoldHaltWait && halts->active_stream_count(*session) > 0) {
    if (!wire.pause(kHoldHaltPoll)) break;
  }
  if (halts->active_stream_count(*session) > 0) {
    // A halt nobody waits for would keep the renderer's next fetch from ever being served.
    halts->clear_session_halt(*session);
    avtransport_roads::log_pause_outcome(id, renderer.name, "pause_failed", "stream_halt_timeout");
    return fail("pause_failed: proxy stream halt timed out");
  }
  areas_.local_holds().hold(id, {*session, latched, halts});
  CORVANE_LOG_INFO(kTransportPauseTarget, "[pause] local hold \u2014 proxy stream halted session={} renderer={} latched_ms={}",
                   *session, renderer.name, latched ? fmt::format("Some({})", *latched) : std::string("None"));
  avtransport_roads::log_pause_outcome(id, renderer.name, "paused", "proxy_stream_halted");
  return {};
}

Status pause(transport::TransportAreas& areas, control_url::ControlUrlNetwork& network, const SharedState& state,
             std::string_view renderer_id, const play_wire::PlayWire& wire) {
  auto renderer = copy_renderer(*state, renderer_id);
  if (!renderer) return std::move(renderer).error();
  write_transport_beacon("pause", fmt::format("pause \u2192 {}", renderer->name), renderer->name, renderer->ip,
                         nlohmann::json{{"transport_type", renderer->transport_type}});
  transport_events::mark_user_transport_pause(areas, renderer_id);
  abort_transport_monitor(state, renderer_id);
  // Without its monitor the paused renderer is watched by the keepalive, closely from now on.
  keepalive::probe_requests_of(*state).request(renderer_id);
  if (renderer->uses_stop_for_pause) {
    (void)stop_for_pause::latch_pause_position_from_avt(transport::runtime_of(*state).pause_positions, wire, renderer_id,
                                                        renderer->control_url);
  }
  CommandRoads roads(areas, network, state, wire);
  const Status paused = renderer_driver::driver_for(renderer::transport_kind_of(*renderer)).pause(roads.call_for(*renderer));
  if (paused) transport::flush_listening_report(areas, state, renderer_id);
  return paused;
}

}  // namespace corvane::commands
