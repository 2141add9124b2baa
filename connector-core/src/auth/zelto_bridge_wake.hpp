#pragma once
// The wake of the relay bridge: a sign-in event (a new or rotated refresh token, a fresh access
// token) bumps one process-wide counter, and the bridge's supervised loop, watching it, stops
// waiting out its back-off and reconnects with the new credentials at once.

#include <cstdint>
#include <string_view>

#include "common/watch.hpp"

namespace corvane::zelto_bridge_wake {

// Logs "[ZELTO] auth lifecycle signal reason={}" and bumps the wake counter.
void signal(std::string_view reason);

// The number of signals so far in this process.
std::uint64_t wake_count();

// A receiver of the wake counter that has seen its current value: `wait_for` returns Changed
// after the next signal.
watch::Receiver<std::uint64_t> subscribe();

}  // namespace corvane::zelto_bridge_wake
