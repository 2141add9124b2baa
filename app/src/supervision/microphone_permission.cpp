#include "supervision/microphone_permission.hpp"

#include <atomic>
#include <memory>

#include "logging/logging.hpp"
#include "shell_config.hpp"

namespace corvane::microphone_permission {
namespace {

constexpr std::string_view kMicTarget = "corvane_connector::microphone_permission";

// Set by `enable_microphone_after_consent`; never cleared while the app runs.
struct UserConsent {
  std::atomic<bool> given{false};
};

UserConsent& user_consent(const platform::shell::AppHandle& app) {
  app.manage(std::make_shared<UserConsent>());
  return *app.state<UserConsent>();
}

}  // namespace

bool decide_media_capture(const platform::shell::MediaCaptureRequest& request, bool consented) {
  // Voice input is all the interface captures: a camera or screen request, or a page from
  // elsewhere, is never granted.
  return consented && request.origin_allowed && request.audio && !request.video;
}

void install(const platform::shell::AppHandle& app) {
  if (!app.get_window(app::kMainWindowLabel)) {
    CORVANE_LOG_WARN(kMicTarget, "[Mic] No main window found");
    return;
  }
  app.set_media_capture_decider(
      [](const platform::shell::Window& window, const platform::shell::MediaCaptureRequest& request) {
        if (window.label() != app::kMainWindowLabel) return false;
        const auto app = window.app();
        const bool grant = decide_media_capture(request, app && user_consent(*app).given.load());
        CORVANE_LOG_INFO(kMicTarget, "[Mic] media capture decision grant={} (requires user consent)", grant);
        return grant;
      });
  CORVANE_LOG_INFO(kMicTarget, "[Mic] Capture handler installed (deny until consent)");
}

void note_user_consented(const platform::shell::AppHandle& app) {
  user_consent(app).given.store(true);
  CORVANE_LOG_INFO(kMicTarget, "[Mic] User consented \u2014 microphone capture enabled");
}

}  // namespace corvane::microphone_permission
