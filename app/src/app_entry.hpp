#pragma once
// The start of corvane-connector: prepares the process, assembles the desktop shell and hands
// the main thread to the shell's event loop until the process exits.

namespace corvane::app {

// Returns the event loop's exit status (0 as well when this launch handed over to a running
// instance).
int run();

}  // namespace corvane::app
