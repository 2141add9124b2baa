#include "advance/advance_timing.hpp"

#include <cstdlib>

#include "playback/transport_advance_guard.hpp"
#include "logging/logging.hpp"
#include "model/transport_kind.hpp"
#include "state/app_state_lock.hpp"
#include "transport/track_end_bookkeeping.hpp"
#include "transport/transport_areas.hpp"

namespace corvane::advance_timing {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::advance_timing";

}  // namespace

bool StartGraceTable::is_stale(const Session& session, std::uint64_t position_ms) {
  if (!session.stale_check_armed || position_ms < 5000 || session.previous_duration_ms == 0) return false;
  const std::uint64_t distance = position_ms > session.previous_duration_ms
                                     ? position_ms - session.previous_duration_ms
                                     : session.previous_duration_ms - position_ms;
  return distance <= 500;
}

void StartGraceTable::reset_start_grace(std::string_view renderer_id) {
  std::uint64_t previous = 0;
  {
    auto guard = sessions_.lock();
    if (guard.was_poisoned()) return;
    if (const auto found = guard->find(renderer_id); found != guard->end()) previous = found->second.duration_ms;
  }
  auto guard = sessions_.lock();
  if (guard.was_poisoned()) return;
  Session fresh;
  fresh.previous_duration_ms = previous;
  fresh.stale_check_armed = previous != 0;
  (*guard)[std::string(renderer_id)] = std::move(fresh);
}

transport_events::StartGraceSnapshot StartGraceTable::start_grace_snapshot(std::string_view renderer_id) {
  auto guard = sessions_.lock();
  if (guard.was_poisoned()) return {};
  const auto found = guard->find(renderer_id);
  if (found == guard->end()) return {};
  const auto& session = found->second;
  return {session.first_position_ms, session.max_position_ms, session.last_position_ms, session.duration_ms};
}

void StartGraceTable::note_start_grace_sample(std::string_view renderer_id, std::uint64_t position_ms,
                                              std::uint64_t duration_ms, std::string_view track_uri) {
  auto guard = sessions_.lock();
  if (guard.was_poisoned()) return;
  auto& session = (*guard)[std::string(renderer_id)];
  if (is_stale(session, position_ms)) return;
  if (session.stale_check_armed && position_ms < 5000) session.stale_check_armed = false;
  if (!session.first_position_ms) {
    session.first_position_ms = position_ms;
    session.max_position_ms = position_ms;
  } else if (position_ms > session.max_position_ms) {
    session.max_position_ms = position_ms;
  }
  session.last_position_ms = position_ms;
  if (duration_ms != 0) session.duration_ms = duration_ms;
  if (!track_uri.empty()) {
    if (session.start_uri.empty()) session.start_uri = std::string(track_uri);
    session.last_uri = std::string(track_uri);
  }
}

bool StartGraceTable::start_grace_uri_changed(std::string_view renderer_id) {
  std::string start;
  std::string last;
  {
    auto guard = sessions_.lock();
    if (guard.was_poisoned()) return false;
    const auto found = guard->find(renderer_id);
    if (found == guard->end()) return false;
    start = found->second.start_uri;
    last = found->second.last_uri;
  }
  return !start.empty() && !last.empty() && !transport_advance_guard::uri_same_track(start, last);
}

bool StartGraceTable::is_stale_previous_duration_sample(std::string_view renderer_id, std::uint64_t position_ms) {
  auto guard = sessions_.lock();
  if (guard.was_poisoned()) return false;
  const auto found = guard->find(renderer_id);
  return found != guard->end() && is_stale(found->second, position_ms);
}

bool try_stopped_advance(transport_events::TrackAdvance& advance, std::string_view renderer_id, std::string_view transport_state, std::uint64_t position_ms,
                         std::uint64_t duration_ms, std::uint64_t since_play_ms) {
  if (transport_state != "STOPPED" || duration_ms == 0) return false;
  const std::uint64_t wall = transport_events::track_wall_elapsed_ms(advance, renderer_id);
  if (position_ms + 2000 >= duration_ms) {
    CORVANE_LOG_INFO(kTarget,
                     "device_end_signal_advance renderer={} state={} position={} duration={} wall_elapsed={} "
                     "since_play_uri={}",
                     renderer_id, transport_state, position_ms, duration_ms, wall, since_play_ms);
    return emit::try_emit_renderer_track_ended_with_signal(
        advance, renderer_id, "device-end-signal", static_cast<std::uint32_t>(duration_ms / 1000),
        DeviceEndSignal{"STOPPED", position_ms, duration_ms});
  }
  if (wall + 3000 >= duration_ms) {
    CORVANE_LOG_INFO(kTarget,
                     "stopped_wall_clock_advance renderer={} state={} position={} duration={} wall_elapsed={} "
                     "since_play_uri={}",
                     renderer_id, transport_state, position_ms, duration_ms, wall, since_play_ms);
    return transport_events::try_emit_renderer_track_ended(advance, renderer_id, "stopped-wall-clock",
                                                           static_cast<std::uint32_t>(duration_ms / 1000));
  }
  return false;
}

bool try_emit_boundary_track_ended_with_signal(transport_events::TrackAdvance& advance, const SharedState& state,
                                               std::string_view renderer_id,
                                               std::string_view source, std::optional<std::uint32_t> duration_secs,
                                               std::optional<DeviceEndSignal> signal) {
  bool eligible = false;
  if (state) {
    auto locked = state->lock();
    if (locked) {
      const auto found = (*locked)->renderers.find(std::string(renderer_id));
      if (found != (*locked)->renderers.end()) {
        const auto kind = corvane::renderer::transport_kind_from(found->second.transport_type);
        using corvane::renderer::TransportKind;
        eligible = kind != TransportKind::openhome && kind != TransportKind::bluesound &&
                   kind != TransportKind::local_native;
      }
    }
  }
  if (eligible) (void)advance.plain_advance_watches().mark_pending(renderer_id);
  return emit::try_emit_renderer_track_ended_with_signal(advance, renderer_id, source, duration_secs, std::move(signal));
}

namespace emit {

bool try_emit_renderer_track_ended_with_signal(transport_events::TrackAdvance& advance, std::string_view renderer_id,
                                               std::string_view source,
                                               std::optional<std::uint32_t> duration_secs,
                                               std::optional<DeviceEndSignal> signal) {
  if (transport_events::track_end_emit_blocked(advance, renderer_id, source)) return false;
  const std::uint64_t wall_ms = transport_events::track_wall_elapsed_ms(advance, renderer_id);
  auto* const start_grace = advance.start_grace();
  const auto grace = start_grace ? start_grace->start_grace_snapshot(renderer_id) : transport_events::StartGraceSnapshot{};
  const std::uint64_t expected =
      duration_secs && *duration_secs != 0 ? std::uint64_t{*duration_secs} * 1000 : grace.duration_ms;
  bool device_reported_end = false;
  if (signal && signal->state == "STOPPED") {
    const std::uint64_t signal_duration = signal->duration_ms != 0 ? signal->duration_ms : expected;
    if (signal_duration != 0 && signal->position_ms + 2000 >= signal_duration) {
      CORVANE_LOG_INFO(kTarget,
                       "device_end_signal_advance reason=renderer_reported_near_end renderer={} state={} position={} "
                       "duration={} wall_elapsed={} since_play_uri={}",
                       renderer_id, signal->state, signal->position_ms, expected, wall_ms, wall_ms);
      device_reported_end = true;
    }
  }
  if (!device_reported_end && wall_ms < transport_events::early_end_window_ms() && !(start_grace && start_grace->start_grace_uri_changed(renderer_id))) {
    const std::uint64_t base = grace.first_position_ms.value_or(grace.last_position_ms);
    const std::uint64_t threshold = base > UINT64_MAX - 1500 ? UINT64_MAX : base + 1500;
    std::string_view reason;
    if (grace.highest_position_ms <= threshold) {
      reason = "stopped_without_progress";
    } else if (expected == 0 || grace.last_position_ms + 500 < expected) {
      reason = "stopped_before_end";
    }
    if (!reason.empty()) {
      transport_advance_guard::emit_early_advance_suppressed(renderer_id, source, reason, wall_ms);
      return false;
    }
  }
  return transport_events::finalize_renderer_track_ended(advance, renderer_id, source, duration_secs, wall_ms);
}

}  // namespace emit

}  // namespace corvane::advance_timing
