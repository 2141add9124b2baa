#pragma once
// The display-profile reset: deletes the web view's caches (its storage and cookies, sign-in
// and library data stay), leaves a marker so that the next start deletes them again before
// its window exists, and relaunches the application.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/result.hpp"
#include "platform/shell.hpp"

namespace corvane::escape_hatches {

inline constexpr std::string_view kPendingResetMarkerName = "pending_webview_cache_clear";
inline constexpr std::string_view kEscapeResetArgument = "--corvane-escape-reset=1";
inline constexpr auto kConfirmResetWait = std::chrono::seconds(120);

// The web view's cache folder, as the shell is given it.
std::filesystem::path webview_cache_dir();
// The marker in the shell's data folder; nothing when the shell names none.
std::optional<std::filesystem::path> pending_reset_marker_path(const platform::shell::AppHandle& app);

// Removes the cache folder when it exists. Error: "remove_dir_all(<folder>): <reason>".
Status clear_webview_profile_from_disk();

// With the marker present: clears the caches again and deletes the marker.
void apply_pending_reset_before_webview(const platform::shell::AppHandle& app);

// Asks "Reset Corvane" (Return: Reset; Escape or closing: Cancel) and waits up to two minutes
// for the answer. Never on the main thread.
bool confirm_reset(const platform::shell::AppHandle& app);

// Clears, writes the marker, starts this program again with "--corvane-escape-reset=1" and
// asks the shell to exit with 0. On success the process is ending.
Status reset_webview_profile_and_relaunch(const platform::shell::AppHandle& app);

// The reset as a task on the blocking pool, asking first unless `already_confirmed`;
// failures in the log and a native error dialog.
void spawn_reset(const platform::shell::AppHandle& app, bool already_confirmed);

}  // namespace corvane::escape_hatches
