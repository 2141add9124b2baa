#pragma once
// The ladder of strategies run against one renderer until one makes it play: at most four
// attempts (every rung for renderers known to reject streams), a 12 s budget per attempt
// that evidence of progress (TRANSITIONING, PLAYING, a growing position) stretches in 750 ms
// slices up to 30 s, no new attempt after 15 s, transient failures retried on the same rung
// after 500 and 1000 ms. An attempt that hits its limit is cancelled: it sends nothing more,
// and the next rung starts only once it has stopped. A track whose origin the proxy could not
// fetch ends the ladder at once, with the origin named (playback/origin_failure.hpp). The
// winner is remembered for the renderer and tried first next time, but for a remembered direct
// rung on a track the proxy relays, which goes second (playback/strategy_ladder.hpp).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "renderers/upnp/play_wire.hpp"
#include "playback/playback_strategy.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::playback {
class FieldReports;
}

namespace corvane::playback_strategy {

using SharedState = std::shared_ptr<app_state_lock::AppStateLock>;

struct AttemptLimits {
  std::chrono::milliseconds budget{12000};
  std::chrono::milliseconds slice_after_budget{750};
  std::chrono::milliseconds evidence_ceiling{30000};
  std::chrono::milliseconds chain_limit{15000};
  std::size_t max_attempts = 4;
  // How long a cancelled attempt is given to stop before the ladder goes on without it.
  std::chrono::milliseconds stop_grace{3000};
};

// The play a ladder runs for.
struct PlayRun {
  play_wire::PlayWire wire = play_wire::PlayWire::real();
  // False once a newer play of the renderer took over: results are then not recorded.
  std::function<bool()> is_current = [] { return true; };
  AttemptLimits limits;
  // Where a ladder that tried every rung in vain is reported; nowhere when null. It outlives
  // the run.
  playback::FieldReports* field_reports = nullptr;
};

// "{strategy}:{attempt}" and, for a suppressed set, ":set_uri_suppressed={reason}".
Result<std::string> attempt_play_with_retry(const SharedState& state, std::string_view renderer_id,
                                            const TrackParams& track, const PlayRun& run);
// The strategy named at the front of a success text of the ladder.
std::optional<PlaybackStrategy> winning_strategy(std::string_view success);
// One run of the ladder, without the readiness retry of the program's first play.
Result<std::string> attempt_play_with_retry_inner(const SharedState& state, std::string_view renderer_id,
                                                  const TrackParams& track, const PlayRun& run);

}  // namespace corvane::playback_strategy
