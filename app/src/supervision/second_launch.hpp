#pragma once
// A second launch of the application: the running instance brings its main window back (the
// launch's paths and links are not taken over), or, when that window is gone for good, ends so
// that the new launch takes over.

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <filesystem>

#include "platform/shell.hpp"

namespace corvane::second_launch {

// The hand-off socket: per data folder (a hash of its path) in the private runtime folder.
std::filesystem::path instance_socket_path();

// Runs in the running instance, on the main thread. While the main window is not there yet it
// looks again up to 8 times in all, pausing 50 ms more before each new look (1.4 s at most);
// each pause goes through `pause`.
using Pause = std::function<void(std::chrono::milliseconds)>;
void handle_second_instance_launch(const platform::shell::AppHandle& app,
                                   const Pause& pause = [](std::chrono::milliseconds length) {
                                     std::this_thread::sleep_for(length);
                                   });

}  // namespace corvane::second_launch
