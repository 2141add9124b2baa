#pragma once
// The watch over the network renderer that is playing: every 3 s its transport state, every
// second cycle while it plays its position, turned into "transport-state-changed" and
// "renderer-position-changed" for the web view and into samples for the track advance and the
// stop-for-pause latch. It decides when the renderer reached the end of a track by itself and
// ends itself when the renderer has been idle, unreachable or paused for long, and follows a
// renderer re-learned at another control URL (it restarted on another port). Renderers that
// are not polled for transport information get timer mode: the track's known duration is
// waited out instead. A track that fails once it played (the renderer stops short of its end
// on its own, or plays on at a standing position from a stream the proxy ended with an error)
// reaches the web view as STOPPED with the error.
//
// One cycle at a time: the monitor registry runs cycles as a stepped task; tests call them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "renderers/upnp/play_wire.hpp"
#include "state/timing_overrides.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}
namespace corvane::transport {
class TransportAreas;
class MonitorAdvance;
class BoundaryAdvance;
class StartGrace;
class MonitorPower;
}
namespace corvane::setnext_boundary {
struct QueuedSetNext;
}

namespace corvane::commands {

using SharedState = std::shared_ptr<app_state_lock::AppStateLock>;

inline constexpr std::chrono::seconds kMonitorCycle{3};
inline constexpr std::uint64_t kPositionEventSpacingMs = 5000;
inline constexpr std::uint32_t kIdleExitPolls = 3;
// A renderer that answers no poll this many cycles in a row is no longer watched.
inline constexpr std::uint32_t kUnreachableExitPolls = 10;
// A renderer left paused this long is no longer watched; a resume arms a new monitor.
inline constexpr std::chrono::minutes kPausedLimit{30};
// A timer-mode monitor without a known duration can never see the track end.
inline constexpr std::chrono::hours kUnknownDurationLimit{3};
inline constexpr std::chrono::seconds kHandOverHold{7};
// A STOPPED this close to the track's end (by the position the renderer has reached since its
// last sample) is the track's own end.
inline constexpr std::uint64_t kTrackEndToleranceMs = 3000;

// How often a monitor polls, and how far apart its position samples are while the renderer
// plays (every second cycle).
struct MonitorTimings {
  std::chrono::milliseconds cycle = kMonitorCycle;
  std::chrono::milliseconds position_spacing{kPositionEventSpacingMs};
};
// The compiled timings, or a cycle override with the position samples at the same share of
// its cycle unless their spacing is overridden too.
MonitorTimings monitor_timings(const timing_overrides::TimingOverrides& overrides);
// Those of the process's overrides.
MonitorTimings monitor_timings();

struct TransportMonitorInputs {
  std::string renderer_id;
  std::string control_url;
  std::uint32_t duration_secs = 0;
  bool timer_mode = false;
  bool setnext_gapless = false;
};

// Ends the playback of a renderer that stopped answering: `announce_stopped` tells the page its
// transport stopped, and it is no longer the active renderer, so renderer supervision may take
// it off the list.
void end_unanswered_playback(transport::TransportAreas& areas, const SharedState& state, std::string_view renderer_id,
                             bool announce_stopped);

class TransportMonitor {
 public:
  enum class Next { Continue, Exit };
  using Clock = std::chrono::steady_clock;

  // `areas` is the transport side of the program that owns `state`, which outlives the monitor.
  // `on_power_hold` is told whether the monitor should keep the computer awake (not while the
  // renderer is paused).
  TransportMonitor(transport::TransportAreas& areas, SharedState state, TransportMonitorInputs inputs, play_wire::PlayWire wire,
                   std::function<void(bool holds_power)> on_power_hold = {});

  // Logs the timer-mode line; call once before the first cycle.
  void start();
  Next cycle();
  // The monitor's own ending (not an abort): advance context and listening report.
  void finish() const;

  const std::string& last_state() const { return last_state_; }
  std::uint32_t polls() const { return polls_; }

 private:
  std::optional<std::string> registered_control_url() const;
  void follow_moved_renderer();
  Next timer_cycle();
  Next poll_cycle();
  void on_state_change(const std::string& state);
  // Why a STOPPED after PLAYING is a failure of the track, or empty when it is not one.
  std::string early_stop_failure() const;
  Next end_failed_stream();
  void stopped_boundary();
  // True when the cycle ends here: the stall watchdog advanced the track, or the sample came
  // from a renderer that stopped after the state was read.
  bool position_poll(const std::string& state, bool changed);
  bool ended_between_reads(const soap::PositionInfo& sample);
  Next idle_candidate(const std::string& state);
  Next idle_exit(const std::string& state);
  void release_unanswered_playback();
  void start_hand_over(const std::string& state_text, std::uint64_t position, std::uint64_t duration);
  void hold_power(bool holds);
  std::uint64_t duration_for_decisions() const;
  std::uint64_t wall_elapsed() const;
  std::uint64_t since_start() const;
  bool hold_active() const;
  std::optional<setnext_boundary::QueuedSetNext> queued_setnext() const;
  void boundary_track_ended(std::string_view source, std::optional<std::uint32_t> duration_secs,
                            std::optional<std::pair<std::uint64_t, std::uint64_t>> stopped_at);
  bool radio_session_waiting() const;

  transport::TransportAreas& areas_;
  SharedState state_;
  TransportMonitorInputs inputs_;
  play_wire::PlayWire wire_;
  std::function<void(bool)> on_power_hold_;
  bool holds_power_ = true;

  std::string last_state_;
  // The renderer's control URL in the registry when the monitor last looked.
  std::optional<std::string> recorded_control_url_;
  std::optional<std::string> last_track_uri_;
  std::optional<std::uint64_t> last_position_ms_;
  std::optional<Clock::time_point> last_position_at_;
  // What ended the proxy's stream of a track whose position stands still.
  std::optional<std::string> stream_failure_;
  std::uint64_t duration_ms_ = 0;
  std::uint32_t near_end_repeats_ = 0;
  std::uint32_t polls_ = 0;
  std::uint32_t idle_polls_ = 0;
  std::uint32_t error_polls_ = 0;
  std::optional<Clock::time_point> hold_until_;
  std::optional<Clock::time_point> paused_since_;
  bool timer_fired_ = false;
  Clock::time_point started_at_;
  Clock::time_point last_position_event_at_;
  std::uint64_t position_spacing_ms_;
  // The parts of the state's transport side a monitor tells and asks; null where the program
  // has none.
  transport::MonitorAdvance* advance_;
  transport::BoundaryAdvance* boundary_;
  transport::StartGrace* start_grace_;
  transport::MonitorPower* power_;
};

}  // namespace corvane::commands
