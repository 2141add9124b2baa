#pragma once
// The relay bridge's waits (credentials retry, back-off, the hold after a take-over): each
// ends early when the sign-in changes, so a fresh sign-in connects at once.

#include <chrono>
#include <cstdint>
#include <optional>

#include "common/watch.hpp"

namespace corvane::zelto_bridge {

enum class WakeWaitOutcome {
  woken,    // the wake counter changed since the receiver last looked
  elapsed,  // the limit passed first
};

// Waits on `receiver` for a wake signal, for at most `limit` (none: until a signal). A signal
// that came while nobody waited ends the next wait at once; the change is marked seen.
WakeWaitOutcome wait_for_wake(watch::Receiver<std::uint64_t>& receiver,
                              std::optional<std::chrono::milliseconds> limit);

}  // namespace corvane::zelto_bridge
