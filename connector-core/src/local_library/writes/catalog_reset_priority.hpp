#pragma once
// A catalogue reset gets the writer promptly: a priority latch that makes background writers
// stand down here and in the engine, the drain that waits until they have, the class of
// whoever holds the writer (for the drain's reports), a reset asked for while the engine is
// still starting, and the errors library commands answer meanwhile.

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

extern std::atomic<bool> RESET_PRIORITY;
// 0: no queued reset; otherwise the queued reset's operation code plus 1.
extern std::atomic<std::uint8_t> PENDING_RESET_OP;

void signal_catalog_reset_priority();
void clear_catalog_reset_priority();
void queue_pending_catalog_reset(std::uint8_t op);
// Blocks until no foreign writer waits or writes and the engine's writer is free (or the
// user's edit); reports every 2 s while it waits. A writer that never leaves does not hold the
// reset for ever: after `limit` the drain gives up with an error.
inline constexpr std::chrono::seconds kDrainLimit{120};
Status drain_background_catalog_writers(local_core_adapter::LocalCoreHandle& core,
                                        std::chrono::milliseconds limit = kDrainLimit);
std::string classify_contention_holder(local_core_adapter::LocalCoreHandle& core);

std::string library_rebuilding_error();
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
