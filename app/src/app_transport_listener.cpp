#include "app_transport_listener.hpp"

#include "app_exclusive_engine.hpp"
#include "local_output/exclusive_audio.hpp"
#include "local_output/exclusive_stream_probe.hpp"
#include "supervision/app_power.hpp"

namespace corvane::app {

namespace {
constexpr std::string_view kNoExclusiveSession = "No active exclusive playback";
}  // namespace

Status AppTransportListener::exclusive_pause() {
  const auto engine = exclusive_engine_of_app(app_);
  return engine ? engine->pause() : Error(std::string(kNoExclusiveSession));
}
Status AppTransportListener::exclusive_resume() {
  const auto engine = exclusive_engine_of_app(app_);
  return engine ? engine->resume() : Error(std::string(kNoExclusiveSession));
}
Status AppTransportListener::exclusive_stop() {
  const auto engine = exclusive_engine_of_app(app_);
  return engine ? engine->stop() : Status{};
}

transport::ExclusivePlaybackState AppTransportListener::exclusive_state() {
  const auto engine = exclusive_engine_of_app(app_);
  if (!engine) return {};
  const auto state = engine->get_state();
  return transport::ExclusivePlaybackState{state.is_playing, state.is_buffering, state.ended};
}

std::optional<std::string> AppTransportListener::take_pending_open_report() {
  const auto engine = exclusive_engine_of_app(app_);
  if (!engine) return std::nullopt;
  const auto report = engine->open_memory().take_pending_open_report();
  if (!report) return std::nullopt;
  return local_output::open_report_json(*report);
}

AppTransportListener::AppTransportListener(platform::shell::AppHandle app, std::shared_ptr<power::AppPower> power)
    : app_(std::move(app)), power_(std::move(power)) {}

bool AppTransportListener::radio_session_waiting() { return power_->assertion().radio_session_waiting(); }

void AppTransportListener::sync_power_assertion(std::uint32_t live_monitors) {
  power_->assertion().set_native_network_monitors(live_monitors);
  power_->assertion().sync_assertion();
}

void AppTransportListener::shell_emit(std::string_view event, const std::string& payload_json) {
  (void)app_.emit(event, payload_json);
}

}  // namespace corvane::app
