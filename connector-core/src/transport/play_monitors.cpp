#include "transport/play_monitors.hpp"

#include "state/app_state_lock.hpp"
#include "transport/monitor_registry.hpp"
#include "transport/track_end_bookkeeping.hpp"
#include "transport/transport_areas.hpp"

namespace corvane::transport {

void PlayMonitors::abort_all_transport_monitors(const playback::SharedState& state, std::string_view reason) {
  commands::abort_all_transport_monitors(state, reason);
}

void PlayMonitors::start_transport_monitor(const playback::SharedState& state, const playback::MonitorStart& start) {
  commands::start_transport_monitor(
      areas_, state, {start.renderer_id, start.control_url, start.duration_secs, start.timer_mode, start.setnext_gapless});
}

void PlayMonitors::start_exclusive_evidence_monitor(const playback::SharedState& state, std::string_view renderer_id,
                                                    std::uint32_t duration_secs) {
  commands::start_exclusive_evidence_monitor(areas_, state, renderer_id, duration_secs);
}

void PlayMonitors::arm_transport_monitor_for_renderer(const playback::SharedState& state,
                                                      const renderer::Renderer& renderer, std::uint32_t duration_secs,
                                                      std::string_view reason) {
  commands::arm_transport_monitor_for_renderer(areas_, state, renderer.id, duration_secs, reason);
}

void PlayMonitors::clear_track_end_session(const playback::SharedState& state, std::string_view renderer_id) {
  if (state) transport_events::clear_track_end_session(areas_, renderer_id);
}

}  // namespace corvane::transport
