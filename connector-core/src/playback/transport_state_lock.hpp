#pragma once
// The bounded way into the shared state for transport and play paths: they wait for a
// holder, but never without limit, so that a stuck holder turns into an error that names it
// instead of a transport command that hangs.

#include <chrono>

#include "common/result.hpp"
#include "state/app_state_lock.hpp"

namespace corvane::commands {

inline constexpr std::chrono::milliseconds kTransportLockDeadline{2000};

// The state guard (a poisoned lock is taken over, as a try-lock would), or, after the
// deadline, the holder evidence written to the relay evidence log and the error
// "AppState lock timeout — transport path blocked on main-thread state holder ({holder})".
Result<app_state_lock::AppStateGuard> lock_state_for_transport(
    app_state_lock::AppStateLock& state, std::chrono::milliseconds deadline = kTransportLockDeadline,
    std::source_location caller = std::source_location::current());

}  // namespace corvane::commands
