#pragma once
// After a plain advance (the web view played the next track itself once a UPnP renderer
// ended one), watch the first seconds: sample the transport at 3 s and 8 s, retry with a Play
// or a full re-latch of the stream when the renderer is not playing, give up after two
// retries, and report each outcome as a beacon. A boundary track end marks the renderer; the
// next play request takes the mark and starts the watch; a user stop or pause cancels it. The
// marks and watches live in `PlainAdvanceWatches`, which the transport side holds.

#include <cstdint>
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

namespace corvane::transport {
class TransportAreas;
}
namespace corvane::playback {
class FieldReports;
}

namespace corvane::plain_advance_confirm {

using SharedState = std::shared_ptr<app_state_lock::AppStateLock>;

inline constexpr std::uint64_t kFirstCheckMs = 3000;
inline constexpr std::uint64_t kSecondCheckMs = 8000;
inline constexpr std::uint32_t kMaxRetries = 2;

struct TransportSample {
  std::string state;
  std::uint64_t rel_time_ms = 0;
  std::uint64_t duration_ms = 0;
};

enum class RetryKind { Replay, Relatch };

// The outcome of one confirmation, for tests and logs.
enum class ConfirmEnd { Confirmed, Suppressed, Exhausted, Cancelled, Ended };

// What the confirmation talks over: the wire (samples, Play, sleeps, clock) and the re-latch.
struct ConfirmTools {
  play_wire::PlayWire wire = play_wire::PlayWire::real();
  // Default: the play road's attempt with retry.
  std::function<Result<std::string>(const SharedState&, std::string_view renderer_id,
                                    const playback_strategy::TrackParams&)>
      relatch;
  // Where the default re-latch reports a ladder that failed on every rung; nowhere when null.
  playback::FieldReports* field_reports = nullptr;
};

Result<TransportSample> sample_transport(const play_wire::PlayWire& wire, const std::string& control_url);

struct ConfirmTask {
  // The transport side of the program that owns `state`.
  transport::TransportAreas& areas;
  std::string renderer_id;
  std::string control_url;
  playback_strategy::TrackParams track;
  SharedState state;
  std::uint64_t generation = 0;
};

// The task's body (blocking); `spawn_plain_advance_confirm` runs it on the transport pool. It
// ends cancelled once `generation` is no longer the renderer's watch in the watches of the
// task's transport side, or the user stopped or paused the renderer.
ConfirmEnd run_plain_advance_confirm(const ConfirmTask& task, const ConfirmTools& tools);

// Takes the next generation, makes it the renderer's watch in the watches of the transport
// listener of `state`, and starts the task; returns at once.
// The generation it took.
std::uint64_t spawn_plain_advance_confirm(transport::TransportAreas& areas, const SharedState& state,
                                          std::string_view renderer_id,
                                          std::string control_url, playback_strategy::TrackParams track,
                                          ConfirmTools tools = {});

}  // namespace corvane::plain_advance_confirm
