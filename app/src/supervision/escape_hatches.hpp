#pragma once
// The ways out that work without the web interface: the tray icon's own menu (bring the window
// back, export the logs, reset the web view's caches, quit) and the router that the tray and
// the application menu share for those items.

#include <string>
#include <string_view>

#include "platform/shell.hpp"

namespace corvane::escape_hatches {

inline constexpr std::string_view kTrayId = "corvane-escape-hatches";
inline constexpr std::string_view kShowCorvaneId = "escape.show_corvane";
inline constexpr std::string_view kExportLogsId = "escape.export_logs";
inline constexpr std::string_view kResetId = "escape.reset";
inline constexpr std::string_view kQuitId = "escape.quit";

// The tray: "Show Corvane" (also a secondary activation of the icon), "Export Logs", "Reset…"
// and "Quit Corvane", with separators between the groups.
platform::shell::TrayConfig tray_config();

// Installs the tray (a pending display-profile reset was applied before the shell ran, see
// `apply_pending_reset_before_webview`). A missing tray host is a warning; the application
// menu's items stay.
void install_native_escape_hatches(const platform::shell::AppHandle& app);

// Runs the action of an escape-hatch id (the tray's and the Help menu's export items) and
// answers true; any other id: false, nothing done.
bool dispatch_menu_id(const platform::shell::AppHandle& app, std::string_view id);

// Un-minimises, shows and focuses the main window, reloads its page and re-attaches it to the
// engine's session ("ui_reattached_midplay" when one is live).
void relaunch_webview_remote(const platform::shell::AppHandle& app);

// The export as a task on the blocking pool: failures in the log and a native error dialog.
void spawn_export_logs(const platform::shell::AppHandle& app);

// The interface did not start: a native dialog with "Stay", "Reset" and "Export Logs"
// (Return: Export Logs; Escape or closing: Stay). Reset needs no second confirmation. Returns
// at once; the application never quits because of it.
void show_boot_failure_dialog(const platform::shell::AppHandle& app, std::string_view log_path,
                              std::string_view reason);
std::string boot_failure_message(std::string_view reason, std::string_view log_path);

// A notification "<title>: <detail>" and an error dialog with one OK button; does not wait.
void show_native_error(const platform::shell::AppHandle& app, std::string_view title, std::string_view detail);

}  // namespace corvane::escape_hatches
