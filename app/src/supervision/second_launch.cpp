#include "supervision/second_launch.hpp"

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "common/hash.hpp"
#include "diagnostics/process_exit.hpp"
#include "logging/log_files.hpp"
#include "logging/logging.hpp"
#include "shell_config.hpp"
#include "state/app_support_dir.hpp"
#include "supervision/window_close_diag.hpp"

namespace corvane::second_launch {
namespace {

constexpr std::string_view kSingleInstanceTarget = "corvane_connector::single_instance";
constexpr int kMainWindowAttempts = 8;
constexpr auto kAttemptBackoff = std::chrono::milliseconds(50);

std::optional<platform::shell::Window> find_main_window(const platform::shell::AppHandle& app) {
  for (const platform::shell::Window& window : app.windows()) {
    if (window.label() == app::kMainWindowLabel) return app.get_window(app::kMainWindowLabel);
  }
  return std::nullopt;
}

}  // namespace

std::filesystem::path instance_socket_path() {
  const hash::Sha256Digest digest = hash::sha256(auth::app_support_dir().string());
  const std::string key = hash::to_hex(std::span(digest).first(8));
  return logging::private_runtime_dir() / ("shell-instance-" + key + ".sock");
}

void handle_second_instance_launch(const platform::shell::AppHandle& app, const Pause& pause) {
  for (int attempt = 1; attempt <= kMainWindowAttempts; ++attempt) {
    if (std::optional<platform::shell::Window> window = find_main_window(app)) {
      CORVANE_LOG_INFO(kSingleInstanceTarget,
                       "[SingleInstance] Second launch \u2014 raising existing main window (attempt={})", attempt);
      (void)window->unminimize();
      (void)window->show();
      (void)window->set_focus();
      return;
    }
    if (attempt < kMainWindowAttempts) pause(kAttemptBackoff * attempt);
  }
  const window_close_diag::MainWindowFacts& main_window = window_close_diag::main_window_facts(app);
  const bool ever_seen = main_window.ever_seen.load();
  if (main_window.destroyed.load()) {
    CORVANE_LOG_WARN(kSingleInstanceTarget,
                     "[SingleInstance] Main window destroyed \u2014 exiting stale GUI instance for handoff");
    process_exit::log_exit_honest(process_exit::ExitReason::SingleInstanceStaleHandoff, "main_window_destroyed");
    app.exit(0);
    return;
  }
  CORVANE_LOG_WARN(kSingleInstanceTarget,
                   "[SingleInstance] Second launch while main window not raised \u2014 continuing (ever_seen={} "
                   "destroyed=false)",
                   ever_seen);
}

}  // namespace corvane::second_launch
