#pragma once
// Keeps the shell's own links and `window.open` calls inside the main window: same-origin
// targets load in place, anything else opens nothing.

#include <string_view>

#include "platform/shell.hpp"

namespace corvane::window_reuse {

std::string_view window_open_guard_script();

// Evaluate the guard in the window's page: at setup and after every finished shell page load,
// since a navigation replaces the page's globals.
void install_main_window(const platform::shell::Window& window);
void inject_window_open_guard(const platform::shell::Window& window);

}  // namespace corvane::window_reuse
