#include "state/timing_overrides.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace corvane::timing_overrides {
namespace {

// A day: anything longer is a typo, not a timing.
constexpr long long kLongestMs = 86'400'000;

void override_from_env(std::optional<std::chrono::milliseconds>& value, const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return;
  const std::string_view digits(text);
  long long parsed = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
  if (error != std::errc() || end != digits.data() + digits.size() || parsed <= 0 || parsed > kLongestMs) return;
  value = std::chrono::milliseconds(parsed);
}

}  // namespace

TimingOverrides timing_overrides_from_env() {
  TimingOverrides overrides;
  override_from_env(overrides.soap_action_timeout, "CORVANE_SOAP_ACTION_TIMEOUT_MS");
  override_from_env(overrides.raat_sood_wait, "CORVANE_RAAT_SOOD_WAIT_MS");
  override_from_env(overrides.transport_monitor_cycle, "CORVANE_TRANSPORT_MONITOR_CYCLE_MS");
  override_from_env(overrides.position_event_spacing, "CORVANE_POSITION_EVENT_SPACING_MS");
  override_from_env(overrides.upnp_volume_poll, "CORVANE_UPNP_VOLUME_POLL_MS");
  override_from_env(overrides.group_slow_renderer_settle, "CORVANE_GROUP_SLOW_RENDERER_SETTLE_MS");
  override_from_env(overrides.group_spin_up, "CORVANE_GROUP_SPIN_UP_MS");
  override_from_env(overrides.group_tick_window, "CORVANE_GROUP_TICK_WINDOW_MS");
  override_from_env(overrides.drift_settle, "CORVANE_DRIFT_SETTLE_MS");
  override_from_env(overrides.discovery_listen_window, "CORVANE_DISCOVERY_LISTEN_WINDOW_MS");
  override_from_env(overrides.upnp_keepalive, "CORVANE_UPNP_KEEPALIVE_MS");
  override_from_env(overrides.stall_watchdog, "CORVANE_STALL_WATCHDOG_MS");
  return overrides;
}

const TimingOverrides& timing_overrides() {
  static const TimingOverrides read = timing_overrides_from_env();
  return read;
}

}  // namespace corvane::timing_overrides
