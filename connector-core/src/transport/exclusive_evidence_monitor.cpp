#include "transport/exclusive_evidence_monitor.hpp"

#include "logging/logging.hpp"
#include "transport/exclusive_playback_events.hpp"
#include "transport/track_end_bookkeeping.hpp"
#include "state/app_state_lock.hpp"
#include "transport/transport_areas.hpp"

namespace corvane::commands {

ExclusiveEvidenceMonitor::ExclusiveEvidenceMonitor(transport::TransportAreas& areas,
                                                   std::shared_ptr<app_state_lock::AppStateLock> state,
                                                   std::string renderer_id, std::uint32_t duration_secs,
                                                   Clock::time_point started_at)
    : areas_(areas), state_(std::move(state)), output_(areas.exclusive_output()), renderer_id_(std::move(renderer_id)),
      duration_secs_(duration_secs),
      started_at_(started_at) {}

ExclusiveEvidenceMonitor::Next ExclusiveEvidenceMonitor::cycle(Clock::time_point now) {
  // All three flags read false while no exclusive engine exists.
  const auto engine = output_ ? output_->exclusive_state() : transport::ExclusivePlaybackState{};
  const bool audible = engine.is_playing && !engine.is_buffering;
  const bool alive = engine.is_playing || engine.is_buffering || !engine.ended;
  if (audible) has_played_ = true;
  if (audible) {
    if (!reported_playing_) areas_.listening_evidence().on_transport_state(renderer_id_, "PLAYING");
    reported_playing_ = true;
    idle_polls_ = 0;
  } else {
    areas_.listening_evidence().on_transport_state(renderer_id_, alive ? "PAUSED_PLAYBACK" : "STOPPED");
    reported_playing_ = false;
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - started_at_).count();
  const std::optional<std::uint32_t> duration =
      duration_secs_ != 0 ? std::optional<std::uint32_t>(duration_secs_) : std::nullopt;
  if (engine.ended && has_played_ && !done_) {
    transport_events::try_emit_renderer_track_ended(areas_, renderer_id_, "exclusive", duration);
    transport_events::emit_transport_state_changed(areas_, renderer_id_, "STOPPED");
    done_ = true;
  } else if (!done_ && !start_failure_sent_ && !has_played_ && seconds >= kNeverStartedLimit.count()) {
    const auto report = output_ ? output_->take_pending_open_report() : std::nullopt;
    transport_events::exclusive_playback_events::emit_exclusive_playback_start_failed_with_report(
        areas_, renderer_id_, kNeverStartedReason, report);
    transport_events::emit_transport_state_changed(areas_, renderer_id_, "STOPPED");
    done_ = true;
    start_failure_sent_ = true;
  } else if (!done_ && has_played_ && !audible && duration_secs_ > 0 &&
             seconds >= static_cast<std::int64_t>(duration_secs_) + 2) {
    CORVANE_LOG_INFO("corvane_connector_core::commands",
                     "[ExclusiveEvidence] {} timer EOS after {}s (duration={}s) \u2014 playback had started",
                     renderer_id_, seconds, duration_secs_);
    transport_events::try_emit_renderer_track_ended(areas_, renderer_id_, "exclusive-timer", duration_secs_);
    transport_events::emit_transport_state_changed(areas_, renderer_id_, "STOPPED");
    done_ = true;
  }
  if (alive) {
    idle_polls_ = 0;
    return Next::Continue;
  }
  return ++idle_polls_ >= 3 ? Next::Exit : Next::Continue;
}

void ExclusiveEvidenceMonitor::finish() const {
  transport::flush_listening_report(areas_, state_, renderer_id_);
}

}  // namespace corvane::commands
