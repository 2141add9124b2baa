#include "app_transport_listener.hpp"

#include "fleet/field_report.hpp"
#include "app_exclusive_engine.hpp"
#include "local_output/exclusive_audio.hpp"
#include "local_output/exclusive_stream_probe.hpp"
#include "advance/last_playback_session.hpp"
#include "renderers/bluos/bluos_blocking.hpp"
#include "renderers/kef/kef_w2_native.hpp"
#include "renderers/raat/raat_volume.hpp"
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

Status AppTransportListener::bluos_http_get(const std::string& url) { return bluesound::http_get_url_blocking(url); }
Status AppTransportListener::bluos_stop(const std::string& ip) { return bluesound::stop_blocking(ip); }
Status AppTransportListener::bluos_seek(const std::string& ip, std::uint32_t seconds) {
  return bluesound::seek_blocking(ip, seconds);
}

Result<std::optional<std::uint8_t>> AppTransportListener::bluos_status_volume(const std::string& ip,
                                                                              std::chrono::milliseconds limit) {
  return bluesound::status_volume_blocking(ip, limit);
}
Status AppTransportListener::bluos_set_volume(const std::string& ip, std::uint8_t volume) {
  return bluesound::set_volume_blocking(ip, volume);
}
Result<std::uint8_t> AppTransportListener::kef_get_volume(const std::string& ip) {
  return kef_w2_volume::get_volume(ip);
}
Status AppTransportListener::kef_set_volume(const std::string& ip, std::uint8_t volume) {
  return kef_w2_volume::set_volume(ip, volume);
}
Result<std::uint8_t> AppTransportListener::raat_get_volume(const raat_code_signing::SharedCodeSigningRecords& signing,
                                                           const std::string& ip, std::uint16_t port) {
  return raat::get_volume_blocking(signing, ip, port);
}
Status AppTransportListener::raat_set_volume(const raat_code_signing::SharedCodeSigningRecords& signing,
                                             const std::string& ip, std::uint16_t port, std::uint8_t volume) {
  return raat::set_volume_blocking(signing, ip, port, volume);
}
std::optional<std::uint16_t> AppTransportListener::raat_discover_port(const std::string& ip) {
  return raat::discover_raat_port_blocking(ip);
}
void AppTransportListener::note_last_session_volume(std::uint8_t volume) { last_session_->note_volume(volume); }

void AppTransportListener::flush_listening_field_report_for(const SharedState& state, std::string_view renderer_id) {
  field_report::flush_listening_field_report_for(state, renderer_id, field_report::post_field_reports_on(report_posts_));
}

AppTransportListener::AppTransportListener(platform::shell::AppHandle app, std::shared_ptr<power::AppPower> power,
                                           std::shared_ptr<last_playback_session::SessionRecorder> last_session,
                                           std::shared_ptr<transport_events::EventRoads> event_roads,
                                           std::shared_ptr<transport_tasks::TaskRuntime> tasks)
    : TrackAdvanceListener(std::move(event_roads), std::move(tasks)),
      app_(std::move(app)),
      power_(std::move(power)),
      last_session_(std::move(last_session)) {}

bool AppTransportListener::radio_session_waiting() { return power_->assertion().radio_session_waiting(); }

void AppTransportListener::sync_power_assertion(std::uint32_t live_monitors) {
  power_->assertion().set_native_network_monitors(live_monitors);
  power_->assertion().sync_assertion();
}

bool AppTransportListener::shell_emit(std::string_view event, const std::string& payload_json) {
  (void)app_.emit(event, payload_json);
  return true;
}

}  // namespace corvane::app
