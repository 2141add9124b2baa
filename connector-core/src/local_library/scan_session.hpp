#pragma once
// Whether a library scan is under way, in this process or in the other program.

#include <atomic>
#include <cstdint>

namespace corvane::local_library::scan_session {

// Scan sessions open in this process (the orchestrator adds and removes one per scan).
extern std::atomic<std::uint64_t> SCAN_SESSION_DEPTH;

// Some process holds the catalogue's scan lock (an error of the probe counts as no).
bool cross_process_scan_active();
// The scan lock is held, or the engine's walk phase is "walk", "commit" or "reconcile".
bool library_scan_session_active();

}  // namespace corvane::local_library::scan_session
