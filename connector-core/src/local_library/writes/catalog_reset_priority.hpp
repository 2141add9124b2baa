#pragma once
// A catalogue reset gets the writer promptly: a priority latch (the handle's `reset_priority`,
// copied to its scan session's flag for the engine) that makes background writers stand down
// here and in the engine, the drain that waits until they have, the class of whoever holds the
// writer (for the drain's reports), the record of a reset asked for while the engine was still
// starting, and the errors library commands answer meanwhile.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}

namespace corvane::local_library::catalog_reset_priority {

// Latch and release the priority of the handle's catalogue; each transition is copied to the
// engine's flag in the handle's scan session.
void signal_catalog_reset_priority(local_core_adapter::LocalCoreHandle& core);
void clear_catalog_reset_priority(local_core_adapter::LocalCoreHandle& core);
bool catalog_reset_latched(const local_core_adapter::LocalCoreHandle& core);
// Blocks until no foreign writer waits or writes and the engine's writer is free (or the
// user's edit); reports every 2 s while it waits. A writer that never leaves does not hold the
// reset for ever: after `limit` the drain gives up with an error.
inline constexpr std::chrono::seconds kDrainLimit{120};
Status drain_background_catalog_writers(local_core_adapter::LocalCoreHandle& core,
                                        std::chrono::milliseconds limit = kDrainLimit);
std::string classify_contention_holder(local_core_adapter::LocalCoreHandle& core);

// A reset asked for while the engine was still starting: its operation's code plus one is kept
// in the handle's `pending_reset_op` (0: none) and the priority latched. The edit that asked is
// refused, so nothing is left to run: once the engine counts as started, a queued reset no
// reset has taken over is released, so that background writers and scans do not stay parked
// for the rest of the run.
void queue_pending_catalog_reset(local_core_adapter::LocalCoreHandle& core, std::uint8_t op);
// A reset that runs takes the queued one over: it is no longer pending, and the priority is
// latched for the reset, never lowered by the queued one's release meanwhile.
void take_over_pending_catalog_reset(local_core_adapter::LocalCoreHandle& core);
// The boot task no longer warms the engine, and the catalogue is open or its overlay laid.
bool engine_started_for_reset(local_core_adapter::LocalCoreHandle& core);

std::string library_still_starting_error();

// Held by a reset while it has the priority; dropped without `complete` it logs that the
// priority stays latched. Dropping it changes neither flag.
class ResetPriorityLatch {
 public:
  ResetPriorityLatch() = default;
  ResetPriorityLatch(const ResetPriorityLatch&) = delete;
  ResetPriorityLatch& operator=(const ResetPriorityLatch&) = delete;
  ~ResetPriorityLatch();
  void complete() { completed_ = true; }

 private:
  bool completed_ = false;
};

}  // namespace corvane::local_library::catalog_reset_priority
