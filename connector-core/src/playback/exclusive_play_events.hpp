#pragma once
// What the web view is told when the play road starts, or fails to start, a track on the
// computer's own output in exclusive mode. The transport side, which owns the event delivery,
// answers it.
//
// Thread contract: called on the thread running the play (a command body or a blocking-pool
// worker), never with the state lock held; a member may take the state lock itself.

#include <cstdint>
#include <string_view>

namespace corvane::playback {

class ExclusivePlayEvents {
 public:
  virtual ~ExclusivePlayEvents() = default;

  // The output was asked for `sample_rate` and `bit_depth`. The exclusive engine's pending open
  // report, taken here, tells what it really opened (the shared mixer after a stalled open) and
  // replaces them.
  virtual void exclusive_playback_started(std::string_view renderer_id, std::uint32_t sample_rate,
                                          std::uint32_t bit_depth) = 0;
  // The open at `sample_rate` and `bit_depth` failed for `reason` (the pending open report taken
  // as above); the renderer is then STOPPED.
  virtual void exclusive_playback_start_failed(std::string_view renderer_id, std::string_view reason,
                                               std::uint32_t sample_rate, std::uint32_t bit_depth) = 0;
};

}  // namespace corvane::playback
