#pragma once
// A second launch of the application: the running instance brings its main window back (the
// launch's paths and links are not taken over), or, when that window is gone for good, ends so
// that the new launch takes over.

#include <atomic>
#include <filesystem>

#include "platform/shell.hpp"

namespace corvane::window_close_diag {

// The main window existed in this process / was destroyed; both only ever turn true.
extern std::atomic<bool> MAIN_WINDOW_EVER_SEEN;
extern std::atomic<bool> MAIN_WINDOW_DESTROYED;

}  // namespace corvane::window_close_diag

namespace corvane::second_launch {

// The hand-off socket: per data folder (a hash of its path) in the private runtime folder.
std::filesystem::path instance_socket_path();

// Runs in the running instance, on the main thread.
void handle_second_instance_launch(const platform::shell::AppHandle& app);

}  // namespace corvane::second_launch
