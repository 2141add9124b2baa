#pragma once
// Repairs the main window's restored size and position against its monitor at start: one pass
// at once and two more within the first second, when the window manager has placed it.

#include <string_view>

#include "platform/shell.hpp"
#include "supervision/window_geometry.hpp"

namespace corvane::window_geometry {

// The monitor a window is on (the one holding its centre), else the primary, else the first;
// nothing without monitors.
std::optional<platform::shell::ScreenArea> monitor_of(const Rect& window,
                                                      const std::vector<platform::shell::ScreenArea>& screens);

// One repair pass of the window labelled "main"; other windows are left alone. `label` names
// the pass in the log.
void sanitize_main_window(const platform::shell::AppHandle& app, const platform::shell::Window& window,
                          std::string_view label);

// "boot-immediate" now, "boot-deferred-350ms" and "boot-deferred-1s" on the runtime's timers.
void sanitize_main_window_on_boot(const platform::shell::AppHandle& app, const platform::shell::Window& window);

}  // namespace corvane::window_geometry
