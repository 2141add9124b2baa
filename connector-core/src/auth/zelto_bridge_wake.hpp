#pragma once
// The wake of the relay bridge: a sign-in event (a new or rotated refresh token, a fresh access
// token) bumps the program's counter, and the bridge's supervised loop, watching it, stops
// waiting out its back-off and reconnects with the new credentials at once.

#include <cstdint>
#include <string_view>

#include "common/watch.hpp"

namespace corvane::zelto_bridge_wake {

// The program's wake counter. The sender lives as long as the sign-in state holding it, which
// outlives the bridge, so a receiver never sees the channel closed.
struct BridgeWake {
  watch::Sender<std::uint64_t> sender = watch::channel<std::uint64_t>(0).first;
};

// Logs "[ZELTO] auth lifecycle signal reason={}" and bumps the wake counter.
void signal(BridgeWake& wake, std::string_view reason);

// The number of signals so far.
std::uint64_t wake_count(BridgeWake& wake);

// A receiver of the wake counter that has seen its current value: `wait_for` returns Changed
// after the next signal.
watch::Receiver<std::uint64_t> subscribe(BridgeWake& wake);

}  // namespace corvane::zelto_bridge_wake
