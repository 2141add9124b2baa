#pragma once
// The page's capture requests: denied until the user consented inside the interface, then
// granted for the microphone only, and only to pages of the shell's allowed origins.

#include <atomic>

#include "platform/shell.hpp"


namespace corvane::microphone_permission {

bool decide_media_capture(const platform::shell::MediaCaptureRequest& request, bool consented);

// Hands the main window's capture requests to `decide_media_capture`.
void install(const platform::shell::AppHandle& app);

// The command's effect: consent given in `app`, logged.
void note_user_consented(const platform::shell::AppHandle& app);

}  // namespace corvane::microphone_permission
