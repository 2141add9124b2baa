#include "playback/transition_busy_hold.hpp"

#include "renderers/upnp/play_sequence.hpp"

namespace corvane::transition_busy_hold {

std::uint64_t remaining_ms(std::uint64_t elapsed_ms) {
  return elapsed_ms >= soap::kBusyHoldCeilingMs ? 0 : soap::kBusyHoldCeilingMs - elapsed_ms;
}

void emit_transition_busy_hold(std::uint64_t elapsed_ms, std::uint64_t wait_ms) {
  soap::emit_transition_busy_hold(elapsed_ms, wait_ms);
}

}  // namespace corvane::transition_busy_hold
