#include "transport/transport_monitor.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "discovery/probe_requests.hpp"
#include "playback/queued_setnext.hpp"
#include "playback/transport_advance_guard.hpp"
#include "logging/logging.hpp"
#include "proxy/network_session_watch.hpp"
#include "state/app_state_lock.hpp"
#include "state/timing_overrides.hpp"
#include "transport/stop_for_pause.hpp"
#include "transport/track_end_bookkeeping.hpp"
#include "transport/transport_event_delivery.hpp"
#include "transport/transport_areas.hpp"
#include "transport/transport_runtime.hpp"
#include "proxy/listener.hpp"

namespace corvane::commands {
namespace {

constexpr std::string_view kTransportMonitorTarget = "corvane_connector_core::transport_monitor";


bool is_playing(std::string_view state) { return state == "PLAYING" || state == "TRANSITIONING"; }

void evidence(std::string_view kind, std::string_view renderer_id, std::string_view state, std::uint64_t position,
              std::uint64_t duration, std::uint64_t wall_elapsed, std::uint64_t since_start) {
  if (!logging::enabled(logging::Level::Info, kTransportMonitorTarget)) return;
  logging::write(logging::Level::Info, kTransportMonitorTarget,
                 transport_advance_guard::advance_guard_evidence(kind, renderer_id, state, position, duration,
                                                                 wall_elapsed, since_start));
}

void emit_position(transport::TransportAreas& areas, std::string_view renderer_id, const soap::PositionInfo& sample, std::string_view state) {
  nlohmann::json payload = nlohmann::json::object();
  payload["rendererId"] = std::string(renderer_id);
  payload["relTimeSecs"] = static_cast<double>(sample.rel_time_ms) / 1000.0;
  payload["trackDurationSecs"] = static_cast<double>(sample.duration_ms) / 1000.0;
  payload["trackNumber"] = sample.track;
  payload["trackUri"] = sample.track_uri;
  payload["trackTitle"] = sample.title ? nlohmann::json(*sample.title) : nlohmann::json(nullptr);
  payload["trackArtist"] = sample.artist ? nlohmann::json(*sample.artist) : nlohmann::json(nullptr);
  payload["transportState"] = std::string(state);
  areas.event_delivery().emit_reload_safe("renderer-position-changed", payload);
}

}  // namespace

TransportMonitor::TransportMonitor(transport::TransportAreas& areas, SharedState state, TransportMonitorInputs inputs, play_wire::PlayWire wire,
                                   std::function<void(bool)> on_power_hold)
    : areas_(areas),
      state_(std::move(state)),
      inputs_(std::move(inputs)),
      wire_(std::move(wire)),
      on_power_hold_(std::move(on_power_hold)),
      recorded_control_url_(registered_control_url()),
      started_at_(wire_.now()),
      last_position_event_at_(started_at_),
      position_spacing_ms_(static_cast<std::uint64_t>(monitor_timings().position_spacing.count())),
      advance_(areas.monitor_advance()),
      boundary_(areas.boundary_advance()),
      start_grace_(areas.start_grace()),
      power_(areas.power()) {}

// Without the track advance nothing is ever queued: the web view owns the advance.
std::optional<setnext_boundary::QueuedSetNext> TransportMonitor::queued_setnext() const {
  return advance_ ? advance_->read_queued_setnext(state_, inputs_.renderer_id) : std::nullopt;
}

// Without the track advance a boundary end goes straight to the track-end gate.
void TransportMonitor::boundary_track_ended(std::string_view source, std::optional<std::uint32_t> duration_secs,
                                            std::optional<std::pair<std::uint64_t, std::uint64_t>> stopped_at) {
  if (boundary_) {
    (void)boundary_->try_emit_boundary_track_ended(state_, inputs_.renderer_id, source, duration_secs, stopped_at);
    return;
  }
  (void)transport_events::try_emit_renderer_track_ended(areas_, inputs_.renderer_id, source, duration_secs);
}

bool TransportMonitor::radio_session_waiting() const { return power_ && power_->radio_session_waiting(); }

void TransportMonitor::start() {
  if (inputs_.timer_mode) {
    CORVANE_LOG_INFO(kTransportMonitorTarget, "[TransportMonitor] {} using timer-based track-end (duration={}s)", inputs_.renderer_id,
                     inputs_.duration_secs);
  }
}

std::uint64_t TransportMonitor::duration_for_decisions() const {
  return duration_ms_ != 0 ? duration_ms_ : std::uint64_t{inputs_.duration_secs} * 1000;
}

std::uint64_t TransportMonitor::wall_elapsed() const { return transport_events::track_wall_elapsed_ms(areas_, inputs_.renderer_id); }

std::uint64_t TransportMonitor::since_start() const { return wire_.elapsed_ms_since(started_at_); }

bool TransportMonitor::hold_active() const { return hold_until_ && wire_.now() < *hold_until_; }

void TransportMonitor::hold_power(bool holds) {
  if (holds == holds_power_) return;
  holds_power_ = holds;
  if (on_power_hold_) on_power_hold_(holds);
}

std::optional<std::string> TransportMonitor::registered_control_url() const {
  if (!state_) return std::nullopt;
  auto locked = state_->lock();
  if (!locked) return std::nullopt;
  const auto found = (*locked)->renderers.find(inputs_.renderer_id);
  if (found == (*locked)->renderers.end() || found->second.control_url.empty()) return std::nullopt;
  return found->second.control_url;
}

// A renderer that came back on another port (it crashed and restarted) is re-learned there by
// its announcement, the keepalive or a discovery cycle: the monitor polls it where it answers
// now. Only a change of the recorded URL counts, not a play that was handed a URL of its own.
void TransportMonitor::follow_moved_renderer() {
  auto recorded = registered_control_url();
  if (!recorded || recorded == recorded_control_url_) return;
  recorded_control_url_ = recorded;
  if (*recorded == inputs_.control_url) return;
  CORVANE_LOG_INFO(kTransportMonitorTarget, "[TransportMonitor] {} moved \u2014 polling {} instead of {}", inputs_.renderer_id,
                   *recorded, inputs_.control_url);
  inputs_.control_url = std::move(*recorded);
  error_polls_ = 0;
}

TransportMonitor::Next TransportMonitor::cycle() {
  ++polls_;
  follow_moved_renderer();
  const auto queued = queued_setnext();
  if (advance_) advance_->set_advance_context(inputs_.renderer_id, inputs_.setnext_gapless, queued.has_value());
  return inputs_.timer_mode ? timer_cycle() : poll_cycle();
}

void TransportMonitor::start_hand_over(const std::string& state_text, std::uint64_t position, std::uint64_t duration) {
  const auto queued = queued_setnext();
  if (!queued) return;
  evidence("setnext_boundary_deferred_track_end", inputs_.renderer_id, state_text, position, duration, wall_elapsed(),
           since_start());
  hold_until_ = wire_.now() + std::chrono::milliseconds(transport_events::boundary_window_ms(
                                   static_cast<std::uint64_t>(std::chrono::milliseconds(kHandOverHold).count())));
  idle_polls_ = 0;
  const auto handed_over = wire_.now();
  if (boundary_) boundary_->handle_setnext_armed_boundary(state_, inputs_.control_url, inputs_.renderer_id, *queued, handed_over);
}

TransportMonitor::Next TransportMonitor::timer_cycle() {
  const std::string& id = inputs_.renderer_id;
  if (inputs_.duration_secs == 0) {
    if (since_start() < static_cast<std::uint64_t>(std::chrono::milliseconds(kUnknownDurationLimit).count())) {
      return Next::Continue;
    }
    CORVANE_LOG_INFO(kTransportMonitorTarget, "[TransportMonitor] {} duration unknown for {}s \u2014 stopping monitor", id,
                     since_start() / 1000);
    return Next::Exit;
  }
  const std::uint64_t wall = wall_elapsed();
  const std::uint64_t elapsed_secs = (wall != 0 ? wall : since_start()) / 1000;
  if (elapsed_secs < std::uint64_t{inputs_.duration_secs} + 2) return Next::Continue;
  if (!timer_fired_) {
    auto asked = wire_.transport_state(inputs_.control_url);
    const std::string state = asked ? *asked : std::string("UNKNOWN");
    const std::uint64_t timer_duration = std::uint64_t{inputs_.duration_secs} * 1000;
    if (is_playing(state)) {
      evidence("queue_end_advance_suppressed", id, state, last_position_ms_.value_or(0), timer_duration, wall_elapsed(),
               since_start());
      idle_polls_ = 0;
      return Next::Continue;
    }
    if (queued_setnext()) {
      start_hand_over(state, last_position_ms_.value_or(0), timer_duration);
    } else {
      CORVANE_LOG_INFO(kTransportMonitorTarget, "[TransportMonitor] {} timer track-end after {}s (duration={}s, polls={})", id,
                       elapsed_secs, inputs_.duration_secs, polls_);
      boundary_track_ended("timer", inputs_.duration_secs, std::nullopt);
      transport_events::emit_transport_state_changed(areas_, id, "STOPPED");
    }
    timer_fired_ = true;
  }
  if (radio_session_waiting()) {
    CORVANE_LOG_INFO(kTransportMonitorTarget, "[TransportMonitor] {} radio WAITING \u2014 holding monitor after timer track-end", id);
    idle_polls_ = 0;
    return Next::Continue;
  }
  if (hold_active()) {
    idle_polls_ = 0;
    return Next::Continue;
  }
  return Next::Exit;
}

void TransportMonitor::on_state_change(const std::string& state) {
  const std::string& id = inputs_.renderer_id;
  CORVANE_LOG_INFO(kTransportMonitorTarget, "[TransportMonitor] {} state: {} \u2192 {}", id, last_state_, state);
  const std::string previous_uri = last_track_uri_.value_or(std::string());
  if (advance_) advance_->observe_transport_sample(id, previous_uri,
                                    last_track_uri_ ? std::optional<std::string_view>(*last_track_uri_) : std::nullopt,
                                    state, last_state_);
  if (advance_) advance_->observe_gapless_state(id, state);
  const std::string failure = state == "STOPPED" && is_playing(last_state_) ? early_stop_failure() : std::string();
  if (!failure.empty()) CORVANE_LOG_WARN(kTransportMonitorTarget, "[TransportMonitor] {} playback failed: {}", id, failure);
  transport_events::emit_transport_state_changed(areas_, id, state, failure);
  if (state == "STOPPED" && is_playing(last_state_)) stopped_boundary();
  last_state_ = state;
  hold_power(state != "PAUSED_PLAYBACK");
}

// Neither a stop or pause of ours, nor the hand-over to a queued track, nor the track's own
// end: the renderer lost the track it was playing.
std::string TransportMonitor::early_stop_failure() const {
  const std::uint64_t duration = duration_for_decisions();
  if (!last_position_ms_ || !last_position_at_ || duration == 0) return {};
  if (transport_events::user_transport_stop_active(areas_, inputs_.renderer_id)) return {};
  if (queued_setnext()) return {};
  // Positions are sampled every second cycle: the renderer played on after the last one.
  const std::uint64_t reached = *last_position_ms_ + wire_.elapsed_ms_since(*last_position_at_);
  if (reached + kTrackEndToleranceMs >= duration) return {};
  return fmt::format("the renderer stopped at {}s of {}s", *last_position_ms_ / 1000, duration / 1000);
}

TransportMonitor::Next TransportMonitor::end_failed_stream() {
  CORVANE_LOG_WARN(kTransportMonitorTarget, "[TransportMonitor] {} playback failed: {}", inputs_.renderer_id,
                   *stream_failure_);
  transport_events::emit_transport_state_changed(areas_, inputs_.renderer_id, "STOPPED", *stream_failure_);
  last_state_ = "STOPPED";
  return Next::Exit;
}

void TransportMonitor::stopped_boundary() {
  const std::uint64_t position = last_position_ms_.value_or(0);
  const std::uint64_t duration = duration_for_decisions();
  if (queued_setnext()) {
    start_hand_over("STOPPED", position, duration);
    return;
  }
  const bool ended = duration >= 1 && duration <= position + 2000;
  CORVANE_LOG_DEBUG(kTransportMonitorTarget, "[TransportMonitor] {} stopped boundary position={} duration={} end_signal={}",
                    inputs_.renderer_id, position, duration, ended);
  // The boundary path also marks a plain advance pending, so the web view's next play is
  // confirmed; the renderer's own report of its end lets the track end past the early gate.
  boundary_track_ended(
      "state", std::nullopt,
      ended ? std::optional<std::pair<std::uint64_t, std::uint64_t>>(std::pair{position, duration}) : std::nullopt);
}

// A renderer that stops with the queued track loaded shows that track in its position too. When
// its track ended between our state read and our position read, the position names the queued
// track under a PLAYING that no longer holds, and would read as a renderer that took the track
// and plays on: the state is read again, and a stop goes to the boundary's hand-over. True when
// the sample is not to be used.
bool TransportMonitor::ended_between_reads(const soap::PositionInfo& sample) {
  if (sample.track_uri.empty() || !last_track_uri_ || sample.track_uri == *last_track_uri_ || !queued_setnext()) {
    return false;
  }
  auto again = wire_.transport_state(inputs_.control_url);
  if (!again) return true;  // the next cycle reads both again
  if (is_playing(*again)) return false;
  on_state_change(*again);
  return true;
}

bool TransportMonitor::position_poll(const std::string& state, bool changed) {
  const std::string& id = inputs_.renderer_id;
  const auto since_event = wire_.elapsed_ms_since(last_position_event_at_);
  if (!is_playing(state) || (!changed && since_event < position_spacing_ms_)) return false;
  auto sample = wire_.position_info(inputs_.control_url);
  if (!sample) return false;
  if (ended_between_reads(*sample)) return true;
  const std::uint64_t rel = sample->rel_time_ms;
  const std::uint64_t dur = sample->duration_ms;
  const std::string& uri = sample->track_uri;
  // A renderer still PLAYING a stream the proxy no longer serves shows it only as a position
  // that stands still.
  const bool stands_still = state == "PLAYING" && dur != 0 && rel + 500 < dur && last_position_ms_ == rel &&
                            last_track_uri_ == uri && !transport_events::user_transport_stop_active(areas_, id);
  if (stands_still) stream_failure_ =
      proxy::network_session_failure_for_stream_url(*proxy::runtime_of(*state_).session_watches, uri);
  if (stream_failure_) return false;
  if (!(start_grace_ && start_grace_->is_stale_previous_duration_sample(id, rel))) {
    if (start_grace_) start_grace_->note_start_grace_sample(id, rel, dur, uri);
    if (dur != 0) {
      duration_ms_ = dur;
      const bool moved = last_position_ms_ && rel > *last_position_ms_;
      if (rel + 500 < dur || moved) {
        near_end_repeats_ = 0;
      } else if (near_end_repeats_ < UINT32_MAX) {
        ++near_end_repeats_;
      }
      last_position_ms_ = rel;
      last_position_at_ = wire_.now();
    }
  }
  // A renderer that moved to the queued track while staying PLAYING shows it only here.
  if (!uri.empty() && boundary_) (void)boundary_->note_queued_track_taken(state_, id, state, *sample);
  if (!uri.empty()) {
    if (advance_) advance_->observe_transport_sample(id, uri,
                                      last_track_uri_ ? std::optional<std::string_view>(*last_track_uri_) : std::nullopt,
                                      state, state);
  }
  stop_for_pause::note_rel_time(transport::runtime_of(*state_).pause_positions, id, rel);
  if (advance_) advance_->observe_gapless_state(id, state);
  const std::optional<std::uint32_t> duration_secs =
      inputs_.duration_secs != 0 ? std::optional<std::uint32_t>(inputs_.duration_secs) : std::nullopt;
  if (advance_ && advance_->try_engine_stall_watchdog_advance(id, rel, dur, state, duration_secs)) {
    idle_polls_ = 0;
    return true;
  }
  if (!uri.empty()) last_track_uri_ = uri;
  if (state == "PLAYING" && dur != 0 && rel + 500 >= dur && near_end_repeats_ >= 2) {
    evidence("queue_end_advance_suppressed", id, state, rel, dur, wall_elapsed(), since_start());
  }
  emit_position(areas_, id, *sample, state);
  last_position_event_at_ = wire_.now();
  return false;
}

void end_unanswered_playback(transport::TransportAreas& areas, const SharedState& state, std::string_view renderer_id,
                             bool announce_stopped) {
  // Without a state there is no listener to tell, nor an active renderer to clear.
  if (!state) return;
  if (announce_stopped) transport_events::emit_transport_state_changed(areas, renderer_id, "STOPPED");
  auto locked = state->lock();
  if (locked && (*locked)->active_renderer_id == renderer_id) (*locked)->active_renderer_id.reset();
}

// A renderer that stopped answering (switched off, gone from the network) has ended the
// playback it had.
void TransportMonitor::release_unanswered_playback() {
  end_unanswered_playback(areas_, state_, inputs_.renderer_id, is_playing(last_state_) || last_state_ == "PAUSED_PLAYBACK");
}

TransportMonitor::Next TransportMonitor::poll_cycle() {
  const std::string& id = inputs_.renderer_id;
  auto asked = wire_.transport_state(inputs_.control_url);
  if (!asked) {
    CORVANE_LOG_DEBUG(kTransportMonitorTarget, "[TransportMonitor] {} poll error: {}", id, asked.error().message);
    // The keepalive probes a renderer that stopped answering now, not at its next turn.
    if (++error_polls_ == 1 && state_) keepalive::probe_requests_of(*state_).request(id);
    if (error_polls_ < kUnreachableExitPolls) return Next::Continue;
    CORVANE_LOG_INFO(kTransportMonitorTarget, "[TransportMonitor] {} unanswered for {} polls \u2014 stopping monitor", id, error_polls_);
    release_unanswered_playback();
    return Next::Exit;
  }
  error_polls_ = 0;
  const std::string state = *asked;
  const bool changed = state != last_state_;
  if (changed) on_state_change(state);
  if (position_poll(state, changed)) return Next::Continue;
  if (stream_failure_) return end_failed_stream();
  if (is_playing(state)) {
    idle_polls_ = 0;
    hold_until_.reset();
    paused_since_.reset();
    return Next::Continue;
  }
  if (state == "STOPPED" || state == "NO_MEDIA_PRESENT") {
    paused_since_.reset();
    return idle_candidate(state);
  }
  idle_polls_ = 0;
  if (state != "PAUSED_PLAYBACK") return Next::Continue;
  if (!paused_since_) paused_since_ = wire_.now();
  if (wire_.now() - *paused_since_ < kPausedLimit) return Next::Continue;
  CORVANE_LOG_INFO(kTransportMonitorTarget, "[TransportMonitor] {} paused for {} min \u2014 stopping monitor", id, kPausedLimit.count());
  return Next::Exit;
}

TransportMonitor::Next TransportMonitor::idle_candidate(const std::string& state) {
  if (hold_active()) {
    idle_polls_ = 0;
    return Next::Continue;
  }
  if (state == "STOPPED" && advance_ && advance_->try_stopped_advance(inputs_.renderer_id, "STOPPED", last_position_ms_.value_or(0),
                                                         duration_for_decisions(), since_start())) {
    idle_polls_ = 0;
    return Next::Continue;
  }
  if (++idle_polls_ < kIdleExitPolls) return Next::Continue;
  if (radio_session_waiting()) {
    CORVANE_LOG_INFO(kTransportMonitorTarget, "[TransportMonitor] {} radio WAITING \u2014 holding monitor (idle polls={})",
                     inputs_.renderer_id, idle_polls_);
    idle_polls_ = 0;
    return Next::Continue;
  }
  return idle_exit(state);
}

TransportMonitor::Next TransportMonitor::idle_exit(const std::string& state) {
  const std::string& id = inputs_.renderer_id;
  if (state == "STOPPED" && !(advance_ && advance_->try_stopped_advance(id, "STOPPED", last_position_ms_.value_or(0),
                                                                         duration_for_decisions(), since_start()))) {
    evidence("monitor_idle_exit_no_advance", id, state, last_position_ms_.value_or(0), duration_for_decisions(),
             wall_elapsed(), since_start());
  }
  CORVANE_LOG_INFO(kTransportMonitorTarget, "[play] ended \u2014 renderer={} final_state={} polls={}", id, last_state_, polls_);
  CORVANE_LOG_INFO(kTransportMonitorTarget, "[TransportMonitor] {} idle for {} polls \u2014 stopping monitor", id, idle_polls_);
  return Next::Exit;
}

void TransportMonitor::finish() const {
  if (advance_) advance_->clear_advance_context(inputs_.renderer_id);
  transport::flush_listening_report(areas_, state_, inputs_.renderer_id);
}

}  // namespace corvane::commands
