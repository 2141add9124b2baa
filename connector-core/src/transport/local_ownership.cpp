#include "transport/local_ownership.hpp"

#include <optional>

#include "logging/logging.hpp"
#include "renderers/renderer_driver.hpp"
#include "state/app_state_lock.hpp"
#include "transport/monitor_registry.hpp"
#include "transport/track_end_bookkeeping.hpp"
#include "transport/transport_areas.hpp"

namespace corvane::commands {
namespace {

constexpr std::string_view kLocalOwnershipTarget = "corvane_connector_core::commands";
constexpr std::string_view kReason = "exclusive_play ownership transfer";

// The active renderer, when there is one and it is a network renderer.
std::optional<renderer::Renderer> active_network_renderer(const SharedState& state) {
  auto locked = state->lock();
  if (!locked) return std::nullopt;
  const auto& active = (*locked)->active_renderer_id;
  if (!active) return std::nullopt;
  const auto found = (*locked)->renderers.find(*active);
  if (found == (*locked)->renderers.end() ||
      renderer_driver::driver_of(found->second).play_road() == renderer_driver::PlayRoad::exclusive_output) {
    return std::nullopt;
  }
  return found->second;
}

}  // namespace

void stop_active_network_for_local_ownership(transport::TransportAreas& areas, const SharedState& state,
                                             const play_wire::PlayWire& wire) {
  if (state) {
    if (const auto renderer = active_network_renderer(state)) {
      CORVANE_LOG_INFO(kLocalOwnershipTarget, "[ownership] stopping active network renderer {} before local exclusive play",
                       renderer->id);
      transport_events::mark_user_transport_stop(areas, renderer->id);
      abort_transport_monitor(state, renderer->id);
      transport::flush_listening_report(areas, state, renderer->id);
      // Without BluOS players a BluOS renderer is left as it is; a failed stop is ignored.
      const auto bluos_stop = [bluos = areas.bluos()](const std::string& ip) -> Status {
        if (!bluos) return {};
        return bluos->bluos_stop(ip);
      };
      (void)renderer_driver::driver_of(*renderer).release_stop(*renderer, wire, bluos_stop);
      if (auto locked = state->lock()) {
        auto& active = (*locked)->active_renderer_id;
        if (active && *active == renderer->id) active.reset();
      }
    }
  }
  abort_all_transport_monitors(state, kReason);
}

}  // namespace corvane::commands
