#pragma once
// The renderer keepalive as the application runs it against the real network: its probes, a
// one-send rescue search, and the end of a playback whose renderer stopped answering (its
// monitor stopped, the page told STOPPED), on a schedule of the test's.

#include <chrono>
#include <memory>
#include <string_view>

#include "discovery/keepalive_supervision.hpp"
#include "ipc/events.hpp"
#include "registry/raat_code_signing.hpp"
#include "support/renderer_probes_without_raat.hpp"
#include "state/app_state_lock.hpp"
#include "transport/monitor_registry.hpp"
#include "transport/transport_monitor.hpp"

namespace corvane::peer_test {

inline constexpr upnp::UnicastSearchTiming kKeepaliveRescue{
    .sends = 1, .spacing = std::chrono::milliseconds(50), .answer_window = std::chrono::milliseconds(300)};

inline keepalive::UpnpKeepalive app_keepalive(const std::shared_ptr<app_state_lock::AppStateLock>& state,
                                              const std::shared_ptr<events::RecordingEventEmitter>& emitter,
                                              std::chrono::milliseconds interval) {
  keepalive::ActivePlayback playback;
  playback.is_watched = [state](std::string_view id) { return commands::transport_monitor_registered(state, id); };
  playback.end_unanswered = [state](std::string_view id) {
    commands::abort_transport_monitor(state, id);
    commands::end_unanswered_playback(state->transport(), state, id, true);
  };
  return keepalive::UpnpKeepalive(
      emitter, state,
      keepalive::network_probes(state, corvane::testing::renderer_probes_without_raat(raat_code_signing::records_of(*state)),
                                kKeepaliveRescue, playback),
      time::system_clock(), keepalive::SupervisionTiming{interval});
}

}  // namespace corvane::peer_test
