#pragma once
// Overrides of the timings that playing on network renderers waits out in real time: the
// renderer client's limit per action and the wait for a RAAT port's answer, the transport and
// volume watchers' periods, the stall watchdog, the group start's settling, calibration and
// drift watch, how long discovery listens for the answers to each of its searches, and the
// keepalive's probes of UPnP renderers. The one place the app reads them: each is a positive count of milliseconds in the environment
// variable named beside its field. Unset, or not such a count, a field is empty and its user
// keeps the product's own value, which stays beside the code that uses it. The app end-to-end
// tests set them to play out in seconds what takes the product a minute, keeping the ratios
// between them.

#include <chrono>
#include <optional>

namespace corvane::timing_overrides {

struct TimingOverrides {
  std::optional<std::chrono::milliseconds> soap_action_timeout;     // CORVANE_SOAP_ACTION_TIMEOUT_MS
  // The longer of a RAAT port probe's two queries; the shorter keeps its ratio to it.
  std::optional<std::chrono::milliseconds> raat_sood_wait;          // CORVANE_RAAT_SOOD_WAIT_MS
  std::optional<std::chrono::milliseconds> transport_monitor_cycle;  // CORVANE_TRANSPORT_MONITOR_CYCLE_MS
  // The least time between two position events; between one and two monitor cycles, so that
  // a position goes out every second cycle.
  std::optional<std::chrono::milliseconds> position_event_spacing;  // CORVANE_POSITION_EVENT_SPACING_MS
  std::optional<std::chrono::milliseconds> upnp_volume_poll;        // CORVANE_UPNP_VOLUME_POLL_MS
  // The pause between SetAVTransportURI and Play for a group member that needs it.
  std::optional<std::chrono::milliseconds> group_slow_renderer_settle;  // CORVANE_GROUP_SLOW_RENDERER_SETTLE_MS
  std::optional<std::chrono::milliseconds> group_spin_up;           // CORVANE_GROUP_SPIN_UP_MS
  std::optional<std::chrono::milliseconds> group_tick_window;       // CORVANE_GROUP_TICK_WINDOW_MS
  std::optional<std::chrono::milliseconds> drift_settle;            // CORVANE_DRIFT_SETTLE_MS
  // Every listening window of discovery, which the product gives the same length: the SSDP
  // search's, the SOOD scan's, and those of the probes of pinned and typed-in addresses.
  std::optional<std::chrono::milliseconds> discovery_listen_window;  // CORVANE_DISCOVERY_LISTEN_WINDOW_MS
  // Between two description probes of one UPnP renderer.
  std::optional<std::chrono::milliseconds> upnp_keepalive;          // CORVANE_UPNP_KEEPALIVE_MS
  // How long a playing position stands still before the stall watchdog ends the track.
  std::optional<std::chrono::milliseconds> stall_watchdog;          // CORVANE_STALL_WATCHDOG_MS
};

// Reads the environment now.
TimingOverrides timing_overrides_from_env();

// The overrides as the environment gave them at the first call; the same for the whole process.
const TimingOverrides& timing_overrides();

}  // namespace corvane::timing_overrides
