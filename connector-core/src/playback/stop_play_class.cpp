#include "playback/stop_play_class.hpp"

#include <nlohmann/json.hpp>

#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "playback/play_confirm_wait.hpp"

namespace corvane::stop_play_class {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::soap";

}  // namespace

Status upnp_play_after_set_if_needed(const play_wire::PlayWire& wire, playback::PlayDiagnostics* listener,
                                     const proxy::ProxyRuntime& proxy, const std::string& control_url,
                                     const device_profile::DeviceProfile& profile, std::string_view manufacturer,
                                     std::string_view name) {
  if (profile.has(device_profile::DeviceFlag::breaks_on_play_soap)) {
    CORVANE_LOG_INFO(kTarget, "[SOAP] skip Play after SetAVTransportURI \u2014 renderer auto-starts ({} / {})",
                     manufacturer, name);
    return {};
  }
  return play_confirm_wait::play_sequence_on(wire, listener, proxy).upnp_play_with_retry(control_url);
}

}  // namespace corvane::stop_play_class

namespace corvane::pre_set_stop {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::soap";

bool is_settled(std::string_view state) {
  return state == "STOPPED" || state == "NO_MEDIA_PRESENT" || state == "PAUSED_PLAYBACK";
}

}  // namespace

void emit_wait_beacon(std::string_view renderer_name, std::string_view wait_name, std::string_view state,
                      std::uint64_t elapsed_ms, bool settled, std::uint64_t cap_ms) {
  CORVANE_LOG_INFO(kTarget, "[SOAP] {} settled={} state={} elapsed_ms={} renderer={}", wait_name, settled, state,
                   elapsed_ms, renderer_name);
  diagnostic_log::log("info", "transport", wait_name,
                      nlohmann::json{{"cap_ms", cap_ms},
                                     {"elapsed_ms", elapsed_ms},
                                     {"renderer", renderer_name},
                                     {"settled", settled},
                                     {"state", state},
                                     {"wait_name", wait_name}});
}

void stop_and_wait_before_set_uri(const play_wire::PlayWire& wire, const std::string& control_url,
                                  std::string_view renderer_name, std::string_view wait_name, std::uint64_t cap_ms) {
  CORVANE_LOG_INFO(kTarget, "[SOAP] {} Stop before SetAVTransportURI renderer={} cap_ms={}", wait_name, renderer_name,
                   cap_ms);
  if (auto stopped = wire.avtransport(control_url).stop(); !stopped) {
    CORVANE_LOG_WARN(kTarget, "[SOAP] {} Stop failed ({}) \u2014 continuing to SetAVTransportURI", wait_name,
                     stopped.error().message);
  }
  const auto start = wire.now();
  while (!wire.cancelled()) {
    const std::uint64_t elapsed = wire.elapsed_ms_since(start);
    auto state = wire.transport_state(control_url);
    if (!state) {
      CORVANE_LOG_WARN(kTarget, "[SOAP] {} GetTransportInfo failed ({})", wait_name, state.error().message);
    } else if (is_settled(*state)) {
      emit_wait_beacon(renderer_name, wait_name, *state, elapsed, true, cap_ms);
      return;
    } else {
      CORVANE_LOG_INFO(kTarget, "[SOAP] {} poll state={} elapsed_ms={}", wait_name, *state, elapsed);
    }
    if (elapsed >= cap_ms) {
      emit_wait_beacon(renderer_name, wait_name, "timeout", elapsed, false, cap_ms);
      CORVANE_LOG_WARN(kTarget, "[SOAP] {} timed out after {}ms \u2014 SetAVTransportURI anyway", wait_name, elapsed);
      return;
    }
    if (!wire.pause(kPollPause)) return;
  }
}

}  // namespace corvane::pre_set_stop
