#pragma once
// The app's answers to the transport commands and monitors that live in this process: the
// exclusive local output, the shell's emit and the power holder (which also knows the web
// view's radio session).

#include <memory>

#include "platform/shell.hpp"
#include "transport/transport_areas.hpp"

namespace corvane::power {
class AppPower;
}

namespace corvane::app {

class AppTransportListener final : public transport::ExclusiveOutputControl,
                                   public transport::ShellEvents,
                                   public transport::MonitorPower {
 public:
  // Events reach the web views of `app`; the radio session's wait is read from the app's power
  // holder.
  AppTransportListener(platform::shell::AppHandle app, std::shared_ptr<power::AppPower> power);

  Status exclusive_pause() override;
  Status exclusive_resume() override;
  Status exclusive_stop() override;
  transport::ExclusivePlaybackState exclusive_state() override;
  std::optional<std::string> take_pending_open_report() override;
  // The app's exclusive output stages no zone-badge reason.
  std::optional<std::string> take_zone_badge_reason() override { return std::nullopt; }

  void shell_emit(std::string_view event, const std::string& payload_json) override;
  bool radio_session_waiting() override;
  void sync_power_assertion(std::uint32_t live_monitors) override;

 private:
  platform::shell::AppHandle app_;
  std::shared_ptr<power::AppPower> power_;
};

}  // namespace corvane::app
