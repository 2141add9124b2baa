#include "supervision/webview_process_recovery.hpp"

#include <memory>
#include <mutex>
#include <optional>

#include "logging/log_files.hpp"
#include "logging/logging.hpp"
#include "shell_config.hpp"
#include "supervision/disposable_remote.hpp"
#include "supervision/escape_hatches.hpp"

namespace corvane::webview_process_recovery {
namespace {

constexpr std::string_view kRecoveryTarget = "corvane_connector::webview_process_recovery";

// One per installed handler, which owns it.
struct RecoveryState {
  RecoveryState(std::function<bool()> painted, DispatchBootFailure dispatch)
      : boot_painted(std::move(painted)), dispatch_boot_failure(std::move(dispatch)) {}
  const std::function<bool()> boot_painted;
  const DispatchBootFailure dispatch_boot_failure;
  std::mutex mutex;  // guards budget
  RecoveryBudget budget;
};

void on_web_content_terminated(const platform::shell::AppHandle& app, const platform::shell::Window& window,
                               RecoveryState& state) {
  if (window.label() != app::kMainWindowLabel) return;
  CORVANE_LOG_ERROR(kRecoveryTarget,
                    "[WebView] WebContent process terminated \u2014 deliberate reload (reason=web_content_crashed)");
  disposable_remote::app_engine_sessions(app).note_webview_detached("web_content_crashed");
  CrashResponse response;
  {
    const std::lock_guard lock(state.mutex);
    const bool painted = state.boot_painted && state.boot_painted();
    response = respond_to_crash(painted, state.budget, std::chrono::steady_clock::now());
  }
  if (response == CrashResponse::BootFailureDispatch) {
    // The process exit code is not known to the web view; -1 says so.
    if (state.dispatch_boot_failure) {
      state.dispatch_boot_failure(boot_state_machine::BootFailReason::webview_process_exit(-1));
    }
    return;
  }
  if (response == CrashResponse::BootFailureDialog) {
    escape_hatches::show_boot_failure_dialog(app, logging::active_connector_log_path().string(), kProcessExitReason);
    return;
  }
  (void)window.reload();
  (void)disposable_remote::app_engine_sessions(app).reattach_midplay();
}

}  // namespace

bool RecoveryBudget::take(std::chrono::steady_clock::time_point now) {
  while (!taken_.empty() && now - taken_.front() >= kRecoveryWindow) taken_.pop_front();
  if (taken_.size() >= kMaxRecoveries) return false;
  taken_.push_back(now);
  return true;
}

CrashResponse respond_to_crash(bool boot_painted, RecoveryBudget& budget, std::chrono::steady_clock::time_point now) {
  if (!boot_painted) return CrashResponse::BootFailureDispatch;
  return budget.take(now) ? CrashResponse::Reload : CrashResponse::BootFailureDialog;
}

void install(const platform::shell::AppHandle& app, std::function<bool()> boot_painted,
             DispatchBootFailure dispatch_boot_failure) {
  if (!app.get_window(app::kMainWindowLabel)) {
    CORVANE_LOG_WARN(kRecoveryTarget, "[WebView] process recovery: no main window");
    return;
  }
  auto state = std::make_shared<RecoveryState>(std::move(boot_painted), std::move(dispatch_boot_failure));
  app.set_web_process_terminated_handler([app, state](const platform::shell::Window& window, std::string_view) {
    on_web_content_terminated(app, window, *state);
  });
  CORVANE_LOG_INFO(kRecoveryTarget, "[WebView] WebContent terminate handler installed");
}

}  // namespace corvane::webview_process_recovery
