#include "advance/advance_hooks.hpp"

#include "advance/advance_owner.hpp"
#include "advance/advance_timing.hpp"
#include "advance/gapless_coverage.hpp"
#include "advance/plain_advance_confirm.hpp"
#include "advance/setnext_boundary.hpp"
#include "advance/setnext_boundary_handler.hpp"
#include "state/app_state_lock.hpp"
#include "transport/track_end_bookkeeping.hpp"

namespace corvane::advance_hooks {

void fill_transport_slots(transport_neighbours::TrackAdvance& slots) {
  slots.read_queued_setnext = [](const transport_neighbours::SharedState& state, std::string_view renderer_id)
      -> std::optional<setnext_boundary::QueuedSetNext> {
    if (!state) return std::nullopt;
    return setnext_boundary::read_queued_setnext(*state, renderer_id);
  };
  slots.set_advance_context = [](std::string_view id, bool gapless, bool armed) {
    advance_owner::set_advance_context(id, gapless, armed);
  };
  slots.clear_advance_context = [](std::string_view id) { advance_owner::clear_advance_context(id); };
  slots.observe_transport_sample = [](std::string_view id, std::string_view uri,
                                      std::optional<std::string_view> previous_uri, std::string_view state,
                                      std::string_view previous_state) {
    advance_owner::track_transition::observe_transport_sample(id, uri, previous_uri, previous_state, state);
  };
  slots.observe_gapless_state = [](std::string_view id, std::string_view state) {
    gapless_coverage::observe_transport_state(id, state);
  };
  slots.is_stale_previous_duration_sample = [](std::string_view id, std::uint64_t rel_ms) {
    return advance_timing::start_grace::is_stale_previous_duration_sample(id, rel_ms);
  };
  slots.note_start_grace_sample = [](std::string_view id, std::uint64_t rel_ms, std::uint64_t duration_ms,
                                     std::string_view uri) {
    advance_timing::start_grace::note_start_grace_sample(id, rel_ms, duration_ms, uri);
  };
  slots.try_engine_stall_watchdog_advance = [](std::string_view id, std::uint64_t rel_ms, std::uint64_t duration_ms,
                                               std::string_view state, std::optional<std::uint32_t> duration_secs) {
    return advance_owner::stall::try_engine_stall_watchdog_advance(id, rel_ms, duration_ms, state, duration_secs);
  };
  slots.try_stopped_advance = [](std::string_view id, std::string_view state, std::uint64_t position_ms,
                                 std::uint64_t duration_ms, std::uint64_t since_start_ms) {
    return advance_timing::try_stopped_advance(id, state, position_ms, duration_ms, since_start_ms);
  };
  slots.handle_setnext_armed_boundary = [](const transport_neighbours::SharedState& state,
                                           const std::string& control_url, const std::string& renderer_id,
                                           const setnext_boundary::QueuedSetNext& queued,
                                           std::chrono::steady_clock::time_point handed_over) {
    commands::spawn_setnext_armed_boundary(state, renderer_id, control_url, queued, handed_over);
  };
  slots.engine_advance_may_proceed = [](std::string_view id, std::string_view attempt) {
    const auto [gapless, armed] = advance_owner::advance_context_for(id);
    return advance_owner::engine_advance_may_proceed(id, advance_owner::attempt_from_text(attempt), gapless, armed);
  };
  slots.is_boundary_verification_active = [](std::string_view id) {
    return setnext_boundary::is_boundary_verification_active(id);
  };
  slots.reset_start_grace = [](std::string_view id) { advance_timing::start_grace::reset_start_grace(id); };
  slots.cancel_plain_advance_confirm = [](std::string_view id) {
    plain_advance_confirm::cancel_plain_advance_confirm(id);
  };
  slots.mark_boundary_pending = [](std::string_view id) { gapless_coverage::mark_boundary_pending(id); };
  slots.try_emit_boundary_track_ended = [](const transport_neighbours::SharedState& state, std::string_view id,
                                           std::string_view source, std::optional<std::uint32_t> duration_secs,
                                           std::optional<std::pair<std::uint64_t, std::uint64_t>> stopped_at) {
    std::optional<advance_timing::DeviceEndSignal> signal;
    if (stopped_at) signal = advance_timing::DeviceEndSignal{"STOPPED", stopped_at->first, stopped_at->second};
    return advance_timing::try_emit_boundary_track_ended_with_signal(state, id, source, duration_secs,
                                                                     std::move(signal));
  };
  slots.note_queued_track_taken = [](const transport_neighbours::SharedState& state, std::string_view id,
                                     std::string_view transport_state, const soap::PositionInfo& position) {
    return setnext_boundary::note_queued_track_taken(state, id, transport_state, position);
  };
  slots.observe_play_transition = [](std::string_view id) {
    advance_owner::track_transition::observe_track_transition(id, advance_owner::TrackTransitionSource::PlayUri);
  };
}

void install_track_end_readers() {
  transport_events::install_start_grace_reader(&advance_timing::start_grace::start_grace_snapshot,
                                               &advance_timing::start_grace::start_grace_uri_changed);
}

}  // namespace corvane::advance_hooks
