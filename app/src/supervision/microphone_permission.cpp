#include "supervision/microphone_permission.hpp"

#include "logging/logging.hpp"
#include "shell_config.hpp"

namespace corvane::mic_consent {
namespace {

// Set by `enable_microphone_after_consent`; never cleared while the process runs.
std::atomic<bool> USER_CONSENTED{false};

}  // namespace
}  // namespace corvane::mic_consent

namespace corvane::microphone_permission {
namespace {

constexpr std::string_view kMicTarget = "corvane_connector::microphone_permission";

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
        const bool grant = decide_media_capture(request, mic_consent::USER_CONSENTED.load());
        CORVANE_LOG_INFO(kMicTarget, "[Mic] media capture decision grant={} (requires user consent)", grant);
        return grant;
      });
  CORVANE_LOG_INFO(kMicTarget, "[Mic] Capture handler installed (deny until consent)");
}

void note_user_consented() {
  mic_consent::USER_CONSENTED.store(true);
  CORVANE_LOG_INFO(kMicTarget, "[Mic] User consented \u2014 microphone capture enabled");
}

}  // namespace corvane::microphone_permission
