#pragma once
// The app's answer to the transport commands and monitors: the exclusive local output, BluOS
// players, the KEF and RAAT volume clients, the last session's volume, the listening field report and the web view's radio session live in this process;
// the track advance is the one every process with monitors has.

#include <memory>

#include "advance/last_playback_session.hpp"
#include "advance/track_advance_listener.hpp"
#include "common/background_tasks.hpp"
#include "platform/shell.hpp"

namespace corvane::power {
class AppPower;
}

namespace corvane::app {

class AppTransportListener final : public advance_hooks::TrackAdvanceListener {
 public:
  // Events reach the web views of `app`, the reload-safe ones by `event_roads`; the radio
  // session's wait is read from the app's power holder; a volume set is remembered by the last
  // session's recorder; the transport tasks run on the app's `tasks`.
  AppTransportListener(platform::shell::AppHandle app, std::shared_ptr<power::AppPower> power,
                       std::shared_ptr<last_playback_session::SessionRecorder> last_session,
                       std::shared_ptr<transport_events::EventRoads> event_roads,
                       std::shared_ptr<transport_tasks::TaskRuntime> tasks);

  Status exclusive_pause() override;
  Status exclusive_resume() override;
  Status exclusive_stop() override;
  transport::ExclusivePlaybackState exclusive_state() override;
  std::optional<std::string> take_pending_open_report() override;

  Status bluos_http_get(const std::string& url) override;
  Status bluos_stop(const std::string& ip) override;
  Status bluos_seek(const std::string& ip, std::uint32_t seconds) override;

  Result<std::optional<std::uint8_t>> bluos_status_volume(const std::string& ip,
                                                          std::chrono::milliseconds limit) override;
  Status bluos_set_volume(const std::string& ip, std::uint8_t volume) override;
  Result<std::uint8_t> kef_get_volume(const std::string& ip) override;
  Status kef_set_volume(const std::string& ip, std::uint8_t volume) override;
  Result<std::uint8_t> raat_get_volume(const raat_code_signing::SharedCodeSigningRecords& signing,
                                       const std::string& ip, std::uint16_t port) override;
  Status raat_set_volume(const raat_code_signing::SharedCodeSigningRecords& signing, const std::string& ip,
                         std::uint16_t port, std::uint8_t volume) override;
  std::optional<std::uint16_t> raat_discover_port(const std::string& ip) override;
  void note_last_session_volume(std::uint8_t volume) override;

  void flush_listening_field_report_for(const SharedState& state, std::string_view renderer_id) override;
  bool radio_session_waiting() override;
  bool shell_emit(std::string_view event, const std::string& payload_json) override;
  void sync_power_assertion(std::uint32_t live_monitors) override;

 private:
  platform::shell::AppHandle app_;
  std::shared_ptr<power::AppPower> power_;
  const std::shared_ptr<last_playback_session::SessionRecorder> last_session_;
  // The field reports still being posted; joined (a post under way cancelled) when this goes.
  runtime::BackgroundTasks report_posts_;
};

}  // namespace corvane::app
