#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging/logging.hpp"
#include "state/app_state_lock.hpp"
#include "transport/monitor_registry.hpp"
#include "transport/track_end_bookkeeping.hpp"
#include "transport/transport_command_support.hpp"
#include "transport/transport_commands.hpp"
#include "transport/transport_listener.hpp"

namespace corvane::commands {

Status stop(const SharedState& state, std::string_view renderer_id, const play_wire::PlayWire& wire) {
  constexpr std::string_view kTransportStopTarget = "corvane_connector_core::commands";
  auto renderer = copy_renderer(*state, renderer_id);
  if (!renderer) return std::move(renderer).error();
  write_transport_beacon("stop", fmt::format("stop \u2192 {}", renderer->name), renderer->name, renderer->ip,
                         nlohmann::json{{"transport_type", renderer->transport_type}});
  transport_events::mark_user_transport_stop(renderer_id);
  abort_transport_monitor(renderer_id);
  if (auto locked = state->lock()) {
    auto& current = (*locked)->active_renderer_id;
    if (current && *current == renderer_id) current.reset();
  }
  Status stopped;
  if (renderer->transport_type == "local-native") {
    CORVANE_LOG_INFO(kTransportStopTarget, "stop: local-native exclusive stop \u2192 {}", renderer->name);
    stopped = state->transport_listener().exclusive_stop();
  } else if (renderer->transport_type == "bluesound") {
    stopped = state->transport_listener().bluos_stop(renderer->ip);
  } else if (!renderer->openhome_playlist_url.empty() && renderer->control_url.empty()) {
    CORVANE_LOG_INFO(kTransportStopTarget, "stop: OpenHome \u2192 {}", renderer->openhome_playlist_url);
    if (auto sent = wire.openhome_playlist(renderer->openhome_playlist_url).stop(); !sent) {
      stopped = fail(fmt::format("OpenHome Stop failed: {}", sent.error().message));
    }
  } else if (auto sent = avtransport_for(state, wire, renderer_id).stop(); !sent) {
    stopped = std::move(sent).error();
  }
  if (stopped) state->transport_listener().flush_listening_field_report_for(state, renderer_id);
  return stopped;
}

}  // namespace corvane::commands
