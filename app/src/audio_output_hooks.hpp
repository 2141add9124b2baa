#pragma once
// The computer's own audio output as the rest of the application reaches it: the
// local-output renderers and the watch over the output devices.

#include "neighbour_hooks.hpp"

namespace corvane::app::hooks {

// Tells the web view when an exclusive session ends before its end ("exclusive-playback-ended").
void report_exclusive_session_ends(const AppHandle& app);

}  // namespace corvane::app::hooks
