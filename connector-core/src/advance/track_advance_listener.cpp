#include "advance/track_advance_listener.hpp"

#include "advance/advance_owner.hpp"
#include "advance/advance_timing.hpp"
#include "transport/gapless_coverage.hpp"
#include "advance/setnext_boundary.hpp"
#include "advance/setnext_boundary_handler.hpp"
#include "state/app_state_lock.hpp"

namespace corvane::advance_hooks {

std::optional<setnext_boundary::QueuedSetNext> EngineTrackAdvance::read_queued_setnext(
    const SharedState& state, std::string_view renderer_id) {
  if (!state) return std::nullopt;
  return setnext_boundary::read_queued_setnext(*state, renderer_id);
}

void EngineTrackAdvance::set_advance_context(std::string_view renderer_id, bool setnext_gapless, bool has_queued) {
  areas_.advance_owner_state().set_context(renderer_id, setnext_gapless, has_queued);
}

void EngineTrackAdvance::clear_advance_context(std::string_view renderer_id) {
  areas_.advance_owner_state().clear_context(renderer_id);
}

void EngineTrackAdvance::observe_transport_sample(std::string_view renderer_id, std::string_view uri,
                                                  std::optional<std::string_view> previous_uri,
                                                  std::string_view state, std::string_view previous_state) {
  advance_owner::track_transition::observe_transport_sample(areas_, renderer_id, uri, previous_uri, previous_state, state);
}

void EngineTrackAdvance::observe_gapless_state(std::string_view renderer_id, std::string_view state) {
  areas_.gapless_coverage().observe_transport_state(renderer_id, state);
}

bool EngineTrackAdvance::is_stale_previous_duration_sample(std::string_view renderer_id, std::uint64_t rel_ms) {
  return start_grace_.is_stale_previous_duration_sample(renderer_id, rel_ms);
}

void EngineTrackAdvance::note_start_grace_sample(std::string_view renderer_id, std::uint64_t rel_ms,
                                                 std::uint64_t duration_ms, std::string_view uri) {
  start_grace_.note_start_grace_sample(renderer_id, rel_ms, duration_ms, uri);
}

bool EngineTrackAdvance::try_engine_stall_watchdog_advance(std::string_view renderer_id, std::uint64_t rel_ms,
                                                           std::uint64_t duration_ms, std::string_view state,
                                                           std::optional<std::uint32_t> duration_secs) {
  return advance_owner::stall::try_engine_stall_watchdog_advance(areas_, renderer_id, rel_ms, duration_ms, state,
                                                                 duration_secs);
}

bool EngineTrackAdvance::try_stopped_advance(std::string_view renderer_id, std::string_view state,
                                             std::uint64_t position_ms, std::uint64_t duration_ms,
                                             std::uint64_t since_start_ms) {
  return advance_timing::try_stopped_advance(areas_, renderer_id, state, position_ms, duration_ms, since_start_ms);
}

void EngineTrackAdvance::handle_setnext_armed_boundary(const SharedState& state, const std::string& control_url,
                                                       const std::string& renderer_id,
                                                       const setnext_boundary::QueuedSetNext& queued,
                                                       std::chrono::steady_clock::time_point handed_over) {
  commands::spawn_setnext_armed_boundary(areas_, state, renderer_id, control_url, queued, handed_over,
                                         field_reports_.get());
}

bool EngineTrackAdvance::try_emit_boundary_track_ended(
    const SharedState& state, std::string_view renderer_id, std::string_view source,
    std::optional<std::uint32_t> duration_secs, std::optional<std::pair<std::uint64_t, std::uint64_t>> stopped_at) {
  std::optional<advance_timing::DeviceEndSignal> signal;
  if (stopped_at) signal = advance_timing::DeviceEndSignal{"STOPPED", stopped_at->first, stopped_at->second};
  return advance_timing::try_emit_boundary_track_ended_with_signal(areas_, state, renderer_id, source, duration_secs,
                                                                   std::move(signal));
}

bool EngineTrackAdvance::note_queued_track_taken(const SharedState& state, std::string_view renderer_id,
                                                 std::string_view transport_state,
                                                 const soap::PositionInfo& position) {
  return setnext_boundary::note_queued_track_taken(areas_, state, renderer_id, transport_state, position);
}

bool EngineTrackAdvance::engine_advance_may_proceed(std::string_view renderer_id, std::string_view attempt) {
  const auto [gapless, armed] = areas_.advance_owner_state().context_for(renderer_id);
  return advance_owner::engine_advance_may_proceed(renderer_id, advance_owner::attempt_from_text(attempt), gapless,
                                                   armed);
}

bool EngineTrackAdvance::is_boundary_verification_active(std::string_view renderer_id) {
  return areas_.boundary_verifications().is_active(renderer_id);
}

void EngineTrackAdvance::reset_start_grace(std::string_view renderer_id) {
  start_grace_.reset_start_grace(renderer_id);
}

void EngineTrackAdvance::cancel_plain_advance_confirm(std::string_view renderer_id) {
  areas_.plain_advance_watches().cancel(renderer_id);
}

void EngineTrackAdvance::mark_boundary_pending(std::string_view renderer_id) {
  areas_.gapless_coverage().mark_boundary_pending(renderer_id);
}

void EngineTrackAdvance::observe_play_transition(std::string_view renderer_id) {
  advance_owner::track_transition::observe_track_transition(areas_, renderer_id, advance_owner::TrackTransitionSource::PlayUri);
}

transport_events::StartGraceSnapshot EngineTrackAdvance::start_grace_snapshot(std::string_view renderer_id) {
  return start_grace_.start_grace_snapshot(renderer_id);
}

bool EngineTrackAdvance::start_grace_uri_changed(std::string_view renderer_id) {
  return start_grace_.start_grace_uri_changed(renderer_id);
}

transport::TrackAdvanceParts engine_track_advance(transport::TransportAreas& areas) {
  const auto advance = std::make_shared<EngineTrackAdvance>(areas);
  return {advance, advance, advance, advance};
}

transport::TrackAdvanceBuilder engine_track_advance_reporting_to(std::shared_ptr<playback::FieldReports> field_reports) {
  return [field_reports = std::move(field_reports)](transport::TransportAreas& areas) -> transport::TrackAdvanceParts {
    const auto advance = std::make_shared<EngineTrackAdvance>(areas, field_reports);
    return {advance, advance, advance, advance};
  };
}

}  // namespace corvane::advance_hooks
