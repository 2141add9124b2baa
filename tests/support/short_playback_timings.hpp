#pragma once
// Shorter playback timings for the app end-to-end tests that play on fake renderers: the
// product's watchers run at a third of their periods (or less), with the ratios between them
// that their rules depend on kept, so a test waits seconds where the product waits a minute.
// Discovery's listening windows are shortened on their own, for the tests that wait on it.
// The pages and checks of those tests take their waits and bounds from these values.

#include <map>
#include <string>

namespace corvane::test_support::short_playback {

// The transport monitor polls every cycle (3000 ms in the product).
inline constexpr int kMonitorCycleMs = 1000;
// A position event goes out every second cycle: the least spacing lies between one and two
// cycles, at the product's ratio (5000 ms to 3000 ms).
inline constexpr int kPositionSpacingMs = kMonitorCycleMs * 5 / 3;
inline constexpr int kPositionPeriodMs = 2 * kMonitorCycleMs;
// The volume monitor's period (5000 ms in the product), at its ratio to the cycle.
inline constexpr int kVolumePollMs = kMonitorCycleMs * 5 / 3;
// A renderer that stops answering holds each action this long (3000 ms in the product).
inline constexpr int kSoapActionTimeoutMs = 1000;
// A renderer without a RAAT port leaves its probe unanswered this long (5000 ms).
inline constexpr int kRaatSoodWaitMs = 1000;
// The group start: the settling of a member that needs it before Play (1500 ms, where others
// get 200 ms), the calibration's spin-up (3000 ms) and tick window (3000 ms, which must outlast
// the one-second steps of a renderer's position), and the drift monitor's settling (5000 ms).
inline constexpr int kSlowRendererSettleMs = 500;
inline constexpr int kGroupSpinUpMs = 1000;
inline constexpr int kGroupTickWindowMs = 2000;
inline constexpr int kDriftSettleMs = 1000;

// Discovery listens this long for the answers to each search: the SSDP search, the SOOD
// scan's passes and its query of addresses off the subnet, and the probes of pinned and
// typed-in addresses (each 3000 ms in the product). Local fakes answer within milliseconds.
inline constexpr int kDiscoveryListenWindowMs = 1000;

// The app's environment for these timings.
inline void add_to(std::map<std::string, std::string>& environment) {
  environment["CORVANE_TRANSPORT_MONITOR_CYCLE_MS"] = std::to_string(kMonitorCycleMs);
  environment["CORVANE_POSITION_EVENT_SPACING_MS"] = std::to_string(kPositionSpacingMs);
  environment["CORVANE_UPNP_VOLUME_POLL_MS"] = std::to_string(kVolumePollMs);
  environment["CORVANE_SOAP_ACTION_TIMEOUT_MS"] = std::to_string(kSoapActionTimeoutMs);
  environment["CORVANE_RAAT_SOOD_WAIT_MS"] = std::to_string(kRaatSoodWaitMs);
  environment["CORVANE_GROUP_SLOW_RENDERER_SETTLE_MS"] = std::to_string(kSlowRendererSettleMs);
  environment["CORVANE_GROUP_SPIN_UP_MS"] = std::to_string(kGroupSpinUpMs);
  environment["CORVANE_GROUP_TICK_WINDOW_MS"] = std::to_string(kGroupTickWindowMs);
  environment["CORVANE_DRIFT_SETTLE_MS"] = std::to_string(kDriftSettleMs);
}

// The app's environment for the shorter discovery windows.
inline void add_discovery_windows_to(std::map<std::string, std::string>& environment) {
  environment["CORVANE_DISCOVERY_LISTEN_WINDOW_MS"] = std::to_string(kDiscoveryListenWindowMs);
}

}  // namespace corvane::test_support::short_playback
