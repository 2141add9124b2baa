#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging/logging.hpp"
#include "playback/stop_play_class.hpp"
#include "proxy/listener.hpp"
#include "proxy/streams.hpp"
#include "transport/avtransport_roads.hpp"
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
#include "model/renderer_profile.hpp"

namespace corvane::commands {
namespace {

constexpr std::string_view kTransportPauseTarget = "corvane_connector_core::commands";

Status soap_pause_loop(control_url::ControlUrlNetwork& network, const SharedState& state, const play_wire::PlayWire& wire,
                       const renderer::Renderer& renderer, bool stop_fallback) {
  const std::string_view action = renderer.uses_stop_for_pause ? "Stop" : "Pause";
  CORVANE_LOG_INFO(kTransportPauseTarget, "[pause] sending SOAP {} to {}", action, renderer.name);
  std::string last_error;
  for (int attempt = 1; attempt <= kTransitionAttempts; ++attempt) {
    const auto avt = avtransport_for(network, state, wire, renderer.id);
    auto sent = renderer.uses_stop_for_pause ? avt.stop() : avt.pause();
    if (sent) {
      CORVANE_LOG_INFO(kTransportPauseTarget, "[pause] {} succeeded on {}", action, renderer.name);
      return {};
    }
    last_error = sent.error().message;
    CORVANE_LOG_WARN(kTransportPauseTarget, "[pause] {} failed on {} (attempt {}): {}", action, renderer.name, attempt, last_error);
    if (action == "Pause" && stop_fallback && attempt == 1) {
      CORVANE_LOG_INFO(kTransportPauseTarget, "[pause] Rygel device \u2014 falling back to SOAP Stop");
      if (auto stopped = avtransport_for(network, state, wire, renderer.id).stop()) {
        CORVANE_LOG_INFO(kTransportPauseTarget, "[pause] Stop fallback succeeded on {}", renderer.name);
        return {};
      } else {
        CORVANE_LOG_WARN(kTransportPauseTarget, "[pause] Stop fallback also failed: {}", stopped.error().message);
      }
    }
    if (last_error.find("701") == std::string::npos || attempt == kTransitionAttempts) break;
    if (!wire.pause(kTransitionRetryWait)) break;
  }
  if (!last_error.empty()) return fail(std::move(last_error));
  return fail(fmt::format("pause: all retries exhausted for {}", renderer.name));
}

Status hold_stream(local_hold_pause::LocalHolds& holds, const SharedState& state, const play_wire::PlayWire& wire,
                   const renderer::Renderer& renderer,
                   std::optional<std::uint64_t> latched) {
  const std::string& id = renderer.id;
  if (!renderer.last_uri || renderer.last_uri->empty()) {
    local_hold_pause::log_pause_outcome(id, renderer.name, "pause_failed", "no_last_uri");
    return fail("pause_failed: no active stream URI");
  }
  const auto session = proxy::session_id_from_stream_url(*renderer.last_uri);
  if (!session) {
    local_hold_pause::log_pause_outcome(id, renderer.name, "pause_failed", "not_proxy_uri");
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
    local_hold_pause::log_pause_outcome(id, renderer.name, "pause_failed", "stream_halt_timeout");
    return fail("pause_failed: proxy stream halt timed out");
  }
  holds.hold(id, {*session, latched, halts});
  CORVANE_LOG_INFO(kTransportPauseTarget, "[pause] local hold \u2014 proxy stream halted session={} renderer={} latched_ms={}",
                   *session, renderer.name, latched ? fmt::format("Some({})", *latched) : std::string("None"));
  local_hold_pause::log_pause_outcome(id, renderer.name, "paused", "proxy_stream_halted");
  return {};
}

Status hold_pause_road(local_hold_pause::LocalHolds& holds, control_url::ControlUrlNetwork& network,
                       const SharedState& state, const play_wire::PlayWire& wire, const renderer::Renderer& renderer) {
  const std::string& id = renderer.id;
  const auto latched = stop_for_pause::latch_pause_position_from_avt(transport::runtime_of(*state).pause_positions, wire, id,
                                                                     renderer.control_url);
  switch (holds.probe_state(id)) {
    case local_hold_pause::SoapPauseProbe::Works:
      if (avtransport_for(network, state, wire, id).pause()) {
        local_hold_pause::log_pause_outcome(id, renderer.name, "paused", "soap_pause_cached");
        return {};
      }
      break;
    case local_hold_pause::SoapPauseProbe::NotProbed: {
      auto probed = avtransport_for(network, state, wire, id).pause();
      holds.remember_probe(id, probed.ok());
      if (probed) {
        CORVANE_LOG_INFO(kTransportPauseTarget, "[pause] SOAP Pause succeeded on {} (local-hold class)", renderer.name);
        local_hold_pause::log_pause_outcome(id, renderer.name, "paused", "soap_pause_probe_ok");
        return {};
      }
      CORVANE_LOG_INFO(kTransportPauseTarget, "[pause] local hold SOAP Pause probe failed renderer={}: {}", id,
                       probed.error().message);
      break;
    }
    case local_hold_pause::SoapPauseProbe::Fails:
      break;
  }
  return hold_stream(holds, state, wire, renderer, latched);
}

}  // namespace

Status avtransport_pause(transport::TransportAreas& areas, control_url::ControlUrlNetwork& network,
                         const SharedState& state, const play_wire::PlayWire& wire, std::string_view renderer_id) {
  auto renderer = copy_renderer(*state, renderer_id);
  if (!renderer) return std::move(renderer).error();
  const auto profile = renderer::device_profile_of(*renderer);
  if (profile.has(device_profile::DeviceFlag::breaks_on_stop_before_set)) {
    return hold_pause_road(areas.local_holds(), network, state, wire, *renderer);
  }
  const bool stop_fallback = in_stop_fallback_class(renderer->control_url, profile);
  return soap_pause_loop(network, state, wire, *renderer, stop_fallback);
}

bool in_stop_fallback_class(std::string_view control_url, const device_profile::DeviceProfile& profile) {
  return control_url.find("Rygel") != std::string_view::npos ||
         profile.has(device_profile::DeviceFlag::is_gstreamer_renderer) ||
         profile.has(device_profile::DeviceFlag::is_quentra);
}

Status pause(transport::TransportAreas& areas, control_url::ControlUrlNetwork& network, const SharedState& state,
             std::string_view renderer_id, const play_wire::PlayWire& wire) {
  auto renderer = copy_renderer(*state, renderer_id);
  if (!renderer) return std::move(renderer).error();
  write_transport_beacon("pause", fmt::format("pause \u2192 {}", renderer->name), renderer->name, renderer->ip,
                         nlohmann::json{{"transport_type", renderer->transport_type}});
  transport_events::mark_user_transport_pause(areas, renderer_id);
  abort_transport_monitor(state, renderer_id);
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
