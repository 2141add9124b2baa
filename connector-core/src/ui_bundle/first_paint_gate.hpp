#pragma once
// Work that waits for the main window's first paint of this run (the background pin check)
// without holding a thread: it is queued here and runs once the paint is reported.

#include <functional>

namespace corvane::ui_bundle {

// Runs `work` on the thread that reports the first paint, or at once when it was reported.
void after_first_paint(std::function<void()> work);

// The first paint of the run: runs the queued work once; later calls do nothing.
void note_first_paint();

}  // namespace corvane::ui_bundle
