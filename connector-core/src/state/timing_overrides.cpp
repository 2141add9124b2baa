#include "state/timing_overrides.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace corvane::timing_overrides {
namespace {

constexpr std::int64_t kLongestMs = 24LL * 60 * 60 * 1000;

void override_from_env(std::optional<std::chrono::milliseconds>& value, const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return;
  const std::string_view digits(text);
  std::int64_t ms = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
  if (error != std::errc() || end != digits.data() + digits.size() || ms < 1 || ms > kLongestMs) return;
  value = std::chrono::milliseconds(ms);
}

}  // namespace

TimingOverrides timing_overrides_from_env() {
  TimingOverrides overrides;
  override_from_env(overrides.transport_poll, kTransportPollVariable);
  override_from_env(overrides.upnp_keepalive, kUpnpKeepaliveVariable);
  override_from_env(overrides.stall_watchdog, kStallWatchdogVariable);
  return overrides;
}

const TimingOverrides& timing_overrides() {
  static const TimingOverrides overrides = timing_overrides_from_env();
  return overrides;
}

}  // namespace corvane::timing_overrides
