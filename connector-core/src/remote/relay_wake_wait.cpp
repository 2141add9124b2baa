#include "remote/relay_wake_wait.hpp"

namespace corvane::zelto_bridge {

WakeWaitOutcome wait_for_wake(watch::Receiver<std::uint64_t>& receiver,
                              std::optional<std::chrono::milliseconds> limit) {
  if (limit) {
    return receiver.wait_for(*limit) == watch::WaitResult::TimedOut ? WakeWaitOutcome::elapsed
                                                                    : WakeWaitOutcome::woken;
  }
  // The wake channel's sender lives for the whole process, so only a change ends this.
  while (receiver.wait_for(std::chrono::hours(1)) == watch::WaitResult::TimedOut) {
  }
  return WakeWaitOutcome::woken;
}

}  // namespace corvane::zelto_bridge
