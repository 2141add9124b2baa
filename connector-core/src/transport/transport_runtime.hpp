#pragma once
// What the transport side (its commands and monitors) keeps in memory for the life of one
// program. The shared state holds the one instance, so every caller reaches it through the
// state it already has, and a test that builds its own state starts from empty.

#include "state/app_state_lock.hpp"
#include "renderers/kef/kef_w2_volume.hpp"
#include "transport/monitor_registry.hpp"
#include "transport/stop_for_pause.hpp"
#include "transport/transport_poll_gate.hpp"
#include "transport/volume_command_state.hpp"
#include "transport/volume_fixed_after_set.hpp"
#include "transport/volume_monitors.hpp"

namespace corvane::transport {

struct TransportRuntime {
  // The last volume each renderer was set to over UPnP.
  volume_fixed_after_set::LastUpnpVolumes last_upnp_volumes;
  // Consecutive failed native volume calls per KEF W2 speaker.
  kef_w2_volume::NativeFailures kef_native_failures;
  commands::VolumeCommandState volume_commands;
  // The last sampled and the latched pause position per renderer.
  stop_for_pause::PausePositions pause_positions;
  // The running transport and exclusive evidence monitors.
  commands::MonitorRegistry monitors;
  // The back-offs of the web view's volume and transport-state polls.
  transport_poll_gate::PollGate poll_gate;
  // The running volume monitors by renderer id.
  raat::VolumeMonitors volume_monitors;
};

// The runtime of the program that built `state`.
inline TransportRuntime& runtime_of(const app_state_lock::AppStateLock& state) { return state.part<TransportRuntime>(); }

}  // namespace corvane::transport
