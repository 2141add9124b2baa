#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "transport/renderer_driver.hpp"
#include "state/app_state_lock.hpp"
#include "transport/monitor_registry.hpp"
#include "transport/track_end_bookkeeping.hpp"
#include "transport/transport_command_support.hpp"
#include "transport/transport_commands.hpp"
#include "transport/transport_areas.hpp"

namespace corvane::commands {

Status stop(transport::TransportAreas& areas, control_url::ControlUrlNetwork& network, const SharedState& state,
            std::string_view renderer_id, const play_wire::PlayWire& wire) {
  auto renderer = copy_renderer(*state, renderer_id);
  if (!renderer) return std::move(renderer).error();
  write_transport_beacon("stop", fmt::format("stop \u2192 {}", renderer->name), renderer->name, renderer->ip,
                         nlohmann::json{{"transport_type", renderer->transport_type}});
  transport_events::mark_user_transport_stop(areas, renderer_id);
  abort_transport_monitor(state, renderer_id);
  if (auto locked = state->lock()) {
    auto& current = (*locked)->active_renderer_id;
    if (current && *current == renderer_id) current.reset();
  }
  CommandRoads roads(areas, network, state, wire);
  const Status stopped = renderer_driver::driver_for(renderer::transport_kind_of(*renderer)).stop(roads.call_for(*renderer));
  if (stopped) transport::flush_listening_report(areas, state, renderer_id);
  return stopped;
}

}  // namespace corvane::commands
