#pragma once
// The throttle of the passive checkpoints the folder walk asks for after its batches, one per
// catalogue: when the last one ran and how many batches were committed since.

#include <chrono>
#include <cstdint>
#include <optional>

namespace corvane::local::scanner::walk_batch {

struct WalCheckpointState {
  std::optional<std::chrono::steady_clock::time_point> last_checkpoint;
  std::uint32_t batches_since = 0;
};

}  // namespace corvane::local::scanner::walk_batch
