#pragma once
// The record of one wait on a renderer that sits in TRANSITIONING: the busy hold's log line
// and beacon. Its ceiling and exhausted text are the control client's (play_sequence).

#include <cstdint>

namespace corvane::transition_busy_hold {

// The info line and the warn beacon "transition_busy_hold" with the beacon context.
void emit_transition_busy_hold(std::uint64_t elapsed_ms, std::uint64_t wait_ms);

// What is left of the 30000 ms ceiling; 0 once it is spent.
std::uint64_t remaining_ms(std::uint64_t elapsed_ms);

}  // namespace corvane::transition_busy_hold
