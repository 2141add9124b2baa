#pragma once
// Engine timers that a run may set shorter than the product's own values, as the end-to-end
// tests do to play through a renderer's boundaries, stalls and disappearance in less real time.
// Each is read from its variable, once a process, as a positive whole number of milliseconds
// (at most a day); anything else leaves the timer at its compiled value. The module that owns
// a timer keeps that value and takes an override only where one is set.

#include <chrono>
#include <optional>

namespace corvane::timing_overrides {

inline constexpr const char* kTransportPollVariable = "CORVANE_TRANSPORT_POLL_MS";
inline constexpr const char* kUpnpKeepaliveVariable = "CORVANE_UPNP_KEEPALIVE_MS";
inline constexpr const char* kStallWatchdogVariable = "CORVANE_STALL_WATCHDOG_MS";

struct TimingOverrides {
  // The transport monitor's cycle (CORVANE_TRANSPORT_POLL_MS).
  std::optional<std::chrono::milliseconds> transport_poll;
  // Between two description probes of one UPnP renderer (CORVANE_UPNP_KEEPALIVE_MS).
  std::optional<std::chrono::milliseconds> upnp_keepalive;
  // How long a playing position stands still before the stall watchdog ends the track
  // (CORVANE_STALL_WATCHDOG_MS).
  std::optional<std::chrono::milliseconds> stall_watchdog;
};

TimingOverrides timing_overrides_from_env();

// The process's overrides, read from the environment at the first call.
const TimingOverrides& timing_overrides();

}  // namespace corvane::timing_overrides
