#include "supervision/escape_hatches.hpp"

#include <memory>
#include <string>
#include <thread>

#include "common/runtime.hpp"
#include "diagnostics/process_exit.hpp"
#include "local_library/library_runtime.hpp"
#include "logging/logging.hpp"
#include "shell_config.hpp"
#include "supervision/disposable_remote.hpp"
#include "supervision/escape_hatches_export.hpp"
#include "supervision/escape_hatches_reset.hpp"

namespace corvane::escape_hatches {
namespace {

constexpr std::string_view kTrayTarget = "corvane_connector::escape_hatches";
constexpr std::string_view kReloadScript = "try { window.location.reload(); } catch (e) {}";
constexpr auto kQuitGrace = std::chrono::milliseconds(800);
constexpr std::size_t kBootDialogResetButton = 1;
constexpr std::size_t kBootDialogExportButton = 2;

platform::shell::MenuItem tray_item(std::string_view id, std::string_view label) {
  platform::shell::MenuItem item;
  item.id = std::string(id);
  item.label = std::string(label);
  return item;
}

platform::shell::MenuItem tray_separator() {
  platform::shell::MenuItem separator;
  separator.separator = true;
  return separator;
}

void install_tray(const platform::shell::AppHandle& app) {
  if (!app.set_tray(tray_config())) {
    CORVANE_LOG_WARN(kTrayTarget, "[EscapeHatch] tray unavailable (menu still works): no status-notifier host");
    return;
  }
  CORVANE_LOG_INFO(kTrayTarget, "[EscapeHatch] tray installed id={}", kTrayId);
}

// Runs on the main thread: the grace lets the exit records reach the disk.
void quit_from_tray(const platform::shell::AppHandle& app) {
  process_exit::log_exit_honest(process_exit::ExitReason::UserCloseMainWindow, "tray_quit");
  std::this_thread::sleep_for(kQuitGrace);
  app.exit(0);
}

}  // namespace

platform::shell::TrayConfig tray_config() {
  platform::shell::TrayConfig tray;
  tray.id = std::string(kTrayId);
  tray.tooltip = "Corvane";
  tray.menu.items = {tray_item(kShowCorvaneId, "Show Corvane"), tray_separator(),
                     tray_item(kExportLogsId, "Export Logs"),   tray_item(kResetId, "Reset\u2026"),
                     tray_separator(),                          tray_item(kQuitId, "Quit Corvane")};
  tray.secondary_activate_id = std::string(kShowCorvaneId);
  return tray;
}

void install_native_escape_hatches(const platform::shell::AppHandle& app) { install_tray(app); }

bool dispatch_menu_id(const platform::shell::AppHandle& app, std::string_view id) {
  if (id == kShowCorvaneId) {
    relaunch_webview_remote(app);
  } else if (id == kExportLogsId || id == "help.export_logs" || id == "help.save_logs_desktop") {
    spawn_export_logs(app);
  } else if (id == kResetId) {
    spawn_reset(app, false);
  } else if (id == kQuitId) {
    quit_from_tray(app);
  } else {
    return false;
  }
  return true;
}

void relaunch_webview_remote(const platform::shell::AppHandle& app) {
  if (std::optional<platform::shell::Window> window = app.get_window(app::kMainWindowLabel)) {
    // Each request is tried whatever the one before did.
    (void)window->unminimize();
    (void)window->show();
    (void)window->set_focus();
    (void)window->eval(kReloadScript);
  } else {
    CORVANE_LOG_WARN(kTrayTarget, "[EscapeHatch] Show Corvane: main window missing \u2014 engine stays up");
  }
  if (const std::optional<disposable_remote::EngineSession> session =
          disposable_remote::app_engine_sessions(app).reattach_midplay()) {
    (void)app.emit(disposable_remote::kReattachedEvent, disposable_remote::to_json(*session).dump());
  }
}

void spawn_export_logs(const platform::shell::AppHandle& app) {
  const std::shared_ptr<runtime::Runtime> runtime = app.state<runtime::Runtime>();
  const auto library = app.state<local_library::LibraryRuntime>();
  const auto exports = app.state<DesktopExports>();
  if (!runtime || !library || !exports) return;
  runtime->post_blocking(
      [app, core = library->core, exports] {
        Result<std::string> exported = exports->export_logs_to_desktop_async(app, core->scan_fleet_metrics);
        if (!exported) {
          CORVANE_LOG_ERROR(kTrayTarget, "[EscapeHatch] export failed: {}", exported.error().message);
          show_native_error(app, "Could not export logs", exported.error().message);
        } else if (!exported->empty()) {
          CORVANE_LOG_INFO(kTrayTarget, "[EscapeHatch] export ready {}", *exported);
        }
      },
      "escape-hatch-export");
}

std::string boot_failure_message(std::string_view reason, std::string_view log_path) {
  return "Corvane's display couldn't start (" + std::string(reason) + ").\n\nDiagnostic details:\n" +
         std::string(log_path) +
         "\n\nExport Logs writes a zip to your Desktop. Reset clears the web view's caches and relaunches. Corvane "
         "will not quit on its own.";
}

void show_boot_failure_dialog(const platform::shell::AppHandle& app, std::string_view log_path,
                              std::string_view reason) {
  emit_beacon("boot_failure_dialog_shown",
              {{"reason", std::string(reason)}, {"log_path", std::string(log_path)}, {"os", "linux"}});
  app.show_message_dialog({.title = "Corvane's display couldn't start",
                           .message = boot_failure_message(reason, log_path),
                           .kind = platform::shell::MessageKind::Error,
                           .buttons = {"Stay", "Reset", "Export Logs"},
                           .default_button = kBootDialogExportButton},
                          [app](std::optional<std::size_t> chosen) {
                            if (chosen == kBootDialogExportButton) {
                              spawn_export_logs(app);
                            } else if (chosen == kBootDialogResetButton) {
                              spawn_reset(app, true);
                            } else {
                              CORVANE_LOG_INFO(kTrayTarget,
                                               "[EscapeHatch] boot-failure dialog dismissed \u2014 stay_alive");
                            }
                          });
}

void show_native_error(const platform::shell::AppHandle& app, std::string_view title, std::string_view detail) {
  notify(app, std::string(title) + ": " + std::string(detail));
  app.show_message_dialog({.title = std::string(title),
                           .message = std::string(detail),
                           .kind = platform::shell::MessageKind::Error,
                           .buttons = {"OK"},
                           .default_button = 0});
}

}  // namespace corvane::escape_hatches
