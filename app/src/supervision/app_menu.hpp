#pragma once
// The application menu's own entries: "Search" (Ctrl+F) at the top of the Edit menu, the log
// and reset items and "About Corvane" in the Help menu, and the actions of the ids the escape
// hatches leave to it.

#include <string_view>

#include "platform/shell.hpp"

namespace corvane::app_menu {

inline constexpr std::string_view kOpenSearchId = "edit.open_search";
inline constexpr std::string_view kRevealLogsId = "help.reveal_logs";
inline constexpr std::string_view kHelpErrorEvent = "corvane://help-error";
inline constexpr std::string_view kFindShortcutScript =
    "window.dispatchEvent(new CustomEvent('corvane:find-shortcut'));";

// `base` with the Search item and a separator first in its "Edit" submenu (none: nothing
// added) and the support items, a separator and About appended to its "Help" submenu (none: a
// new "Help" submenu with the id "help" at the end).
platform::shell::Menu build_app_menu(platform::shell::Menu base);
void inject_find_search_shortcut(platform::shell::Menu& menu);

// "edit.open_search": the find-shortcut event in the main window's page; "help.reveal_logs":
// the log file in the file manager, failures reported by `show_help_error`; other ids: nothing.
void handle_menu_event(const platform::shell::AppHandle& app, const platform::shell::MenuEvent& event);

// A notification, "corvane://help-error" with the detail to the pages, and an error dialog.
void show_help_error(const platform::shell::AppHandle& app, std::string_view title, std::string_view detail);

}  // namespace corvane::app_menu
