#include "transport/transport_neighbours.hpp"

#include "advance/setnext_boundary.hpp"
#include "common/installed_hooks.hpp"
#include "transport/listening_evidence.hpp"
#include "transport/track_end_bookkeeping.hpp"

namespace corvane::transport_neighbours {
namespace {

InstalledHooks<Neighbours>& installed() {
  static InstalledHooks<Neighbours> hooks;
  return hooks;
}

template <typename Slot, typename... Args>
Status call_or_fail(const Slot& slot, std::string_view unavailable, Args&&... args) {
  if (!slot) return fail(std::string(unavailable));
  return slot(std::forward<Args>(args)...);
}

}  // namespace

void install(Neighbours neighbours) { installed().install(std::move(neighbours)); }

std::shared_ptr<const Neighbours> current() { return installed().current(); }

std::vector<hook_slots::Slot> slots(const Neighbours& set) {
  return hook_slots::every_slot_of<Neighbours>({
      {"exclusive.pause", bool(set.exclusive.pause)},
      {"exclusive.resume", bool(set.exclusive.resume)},
      {"exclusive.stop", bool(set.exclusive.stop)},
      {"exclusive.state", bool(set.exclusive.state)},
      {"exclusive.take_pending_open_report", bool(set.exclusive.take_pending_open_report)},
      {"exclusive.take_zone_badge_reason", bool(set.exclusive.take_zone_badge_reason)},
      {"bluos.http_get", bool(set.bluos.http_get)},
      {"bluos.stop", bool(set.bluos.stop)},
      {"bluos.seek", bool(set.bluos.seek)},
      {"bluos.status_volume", bool(set.bluos.status_volume)},
      {"bluos.set_volume", bool(set.bluos.set_volume)},
      {"kef.get_volume", bool(set.kef.get_volume)},
      {"kef.set_volume", bool(set.kef.set_volume)},
      {"raat.get_volume", bool(set.raat.get_volume)},
      {"raat.set_volume", bool(set.raat.set_volume)},
      {"raat.discover_raat_port", bool(set.raat.discover_raat_port)},
      {"service.is_alive", bool(set.service.is_alive)},
      {"service.send_line", bool(set.service.send_line)},
      {"service.broadcast", bool(set.service.broadcast)},
      {"shell.emit", bool(set.shell.emit)},
      {"power.sync_assertion", bool(set.power.sync_assertion)},
      {"field_reports.flush_listening_field_report_for", bool(set.field_reports.flush_listening_field_report_for)},
      {"track_advance.read_queued_setnext", bool(set.track_advance.read_queued_setnext)},
      {"track_advance.set_advance_context", bool(set.track_advance.set_advance_context)},
      {"track_advance.clear_advance_context", bool(set.track_advance.clear_advance_context)},
      {"track_advance.observe_transport_sample", bool(set.track_advance.observe_transport_sample)},
      {"track_advance.observe_gapless_state", bool(set.track_advance.observe_gapless_state)},
      {"track_advance.is_stale_previous_duration_sample", bool(set.track_advance.is_stale_previous_duration_sample)},
      {"track_advance.note_start_grace_sample", bool(set.track_advance.note_start_grace_sample)},
      {"track_advance.try_engine_stall_watchdog_advance", bool(set.track_advance.try_engine_stall_watchdog_advance)},
      {"track_advance.try_stopped_advance", bool(set.track_advance.try_stopped_advance)},
      {"track_advance.handle_setnext_armed_boundary", bool(set.track_advance.handle_setnext_armed_boundary)},
      {"track_advance.engine_advance_may_proceed", bool(set.track_advance.engine_advance_may_proceed)},
      {"track_advance.is_boundary_verification_active", bool(set.track_advance.is_boundary_verification_active)},
      {"track_advance.reset_start_grace", bool(set.track_advance.reset_start_grace)},
      {"track_advance.cancel_plain_advance_confirm", bool(set.track_advance.cancel_plain_advance_confirm)},
      {"track_advance.mark_boundary_pending", bool(set.track_advance.mark_boundary_pending)},
      {"track_advance.radio_session_waiting", bool(set.track_advance.radio_session_waiting)},
      {"track_advance.note_last_session_volume", bool(set.track_advance.note_last_session_volume)},
      {"track_advance.try_emit_boundary_track_ended", bool(set.track_advance.try_emit_boundary_track_ended)},
      {"track_advance.note_queued_track_taken", bool(set.track_advance.note_queued_track_taken)},
      {"track_advance.observe_play_transition", bool(set.track_advance.observe_play_transition)},
  });
}

Status exclusive_pause() { return call_or_fail(current()->exclusive.pause, kExclusiveUnavailable); }
Status exclusive_resume() { return call_or_fail(current()->exclusive.resume, kExclusiveUnavailable); }
Status exclusive_stop() { return call_or_fail(current()->exclusive.stop, kExclusiveUnavailable); }

ExclusivePlaybackState exclusive_state() {
  const auto neighbours = current();
  return neighbours->exclusive.state ? neighbours->exclusive.state() : ExclusivePlaybackState{};
}

std::optional<std::string> take_pending_open_report() {
  const auto neighbours = current();
  return neighbours->exclusive.take_pending_open_report ? neighbours->exclusive.take_pending_open_report()
                                                        : std::nullopt;
}

std::optional<std::string> take_zone_badge_reason() {
  const auto neighbours = current();
  return neighbours->exclusive.take_zone_badge_reason ? neighbours->exclusive.take_zone_badge_reason() : std::nullopt;
}

Status bluos_http_get(const std::string& url) { return call_or_fail(current()->bluos.http_get, kBluosUnavailable, url); }
Status bluos_stop(const std::string& ip) { return call_or_fail(current()->bluos.stop, kBluosUnavailable, ip); }
Status bluos_seek(const std::string& ip, std::uint32_t seconds) {
  return call_or_fail(current()->bluos.seek, kBluosUnavailable, ip, seconds);
}

Result<std::optional<std::uint8_t>> bluos_status_volume(const std::string& ip, std::chrono::milliseconds limit) {
  const auto neighbours = current();
  if (!neighbours->bluos.status_volume) return fail(std::string(kBluosUnavailable));
  return neighbours->bluos.status_volume(ip, limit);
}

Status bluos_set_volume(const std::string& ip, std::uint8_t volume) {
  return call_or_fail(current()->bluos.set_volume, kBluosUnavailable, ip, volume);
}

Result<std::uint8_t> kef_get_volume(const std::string& ip) {
  const auto neighbours = current();
  if (!neighbours->kef.get_volume) return fail(std::string(kKefUnavailable));
  return neighbours->kef.get_volume(ip);
}

Status kef_set_volume(const std::string& ip, std::uint8_t volume) {
  return call_or_fail(current()->kef.set_volume, kKefUnavailable, ip, volume);
}

Result<std::uint8_t> raat_get_volume(const std::string& ip, std::uint16_t port) {
  const auto neighbours = current();
  if (!neighbours->raat.get_volume) return fail(std::string(kRaatUnavailable));
  return neighbours->raat.get_volume(ip, port);
}

Status raat_set_volume(const std::string& ip, std::uint16_t port, std::uint8_t volume) {
  return call_or_fail(current()->raat.set_volume, kRaatUnavailable, ip, port, volume);
}

std::optional<std::uint16_t> raat_discover_port(const std::string& ip) {
  const auto neighbours = current();
  return neighbours->raat.discover_raat_port ? neighbours->raat.discover_raat_port(ip) : std::nullopt;
}

bool service_is_alive() {
  const auto neighbours = current();
  return neighbours->service.is_alive && neighbours->service.is_alive();
}

Status service_send_line(const std::string& line, std::chrono::milliseconds limit) {
  return call_or_fail(current()->service.send_line, kServiceUnavailable, line, limit);
}

bool service_broadcast(std::string_view event, const std::string& payload_json) {
  const auto neighbours = current();
  return neighbours->service.broadcast && neighbours->service.broadcast(event, payload_json);
}

bool shell_emit(std::string_view event, const std::string& payload_json) {
  const auto neighbours = current();
  if (!neighbours->shell.emit) return false;
  neighbours->shell.emit(event, payload_json);
  return true;
}

void power_sync_assertion(std::uint32_t live_monitors) {
  const auto neighbours = current();
  if (neighbours->power.sync_assertion) neighbours->power.sync_assertion(live_monitors);
}

void flush_listening_field_report_for(const SharedState& state, std::string_view renderer_id) {
  const auto neighbours = current();
  if (neighbours->field_reports.flush_listening_field_report_for) {
    neighbours->field_reports.flush_listening_field_report_for(state, renderer_id);
    return;
  }
  // Without the report there is nothing to post; the listening session still ends here.
  listening_evidence::close_session(renderer_id);
}

namespace track_advance {

std::optional<setnext_boundary::QueuedSetNext> read_queued_setnext(const SharedState& state,
                                                                   std::string_view renderer_id) {
  const auto neighbours = current();
  if (!neighbours->track_advance.read_queued_setnext) return std::nullopt;
  return neighbours->track_advance.read_queued_setnext(state, renderer_id);
}

void set_advance_context(std::string_view renderer_id, bool setnext_gapless, bool has_queued) {
  const auto neighbours = current();
  if (neighbours->track_advance.set_advance_context) {
    neighbours->track_advance.set_advance_context(renderer_id, setnext_gapless, has_queued);
  }
}

void clear_advance_context(std::string_view renderer_id) {
  const auto neighbours = current();
  if (neighbours->track_advance.clear_advance_context) neighbours->track_advance.clear_advance_context(renderer_id);
}

void observe_transport_sample(std::string_view renderer_id, std::string_view uri,
                              std::optional<std::string_view> previous_uri, std::string_view state,
                              std::string_view previous_state) {
  const auto neighbours = current();
  if (neighbours->track_advance.observe_transport_sample) {
    neighbours->track_advance.observe_transport_sample(renderer_id, uri, previous_uri, state, previous_state);
  }
}

void observe_gapless_state(std::string_view renderer_id, std::string_view state) {
  const auto neighbours = current();
  if (neighbours->track_advance.observe_gapless_state) neighbours->track_advance.observe_gapless_state(renderer_id, state);
}

bool is_stale_previous_duration_sample(std::string_view renderer_id, std::uint64_t rel_ms) {
  const auto neighbours = current();
  return neighbours->track_advance.is_stale_previous_duration_sample &&
         neighbours->track_advance.is_stale_previous_duration_sample(renderer_id, rel_ms);
}

void note_start_grace_sample(std::string_view renderer_id, std::uint64_t rel_ms, std::uint64_t duration_ms,
                             std::string_view uri) {
  const auto neighbours = current();
  if (neighbours->track_advance.note_start_grace_sample) {
    neighbours->track_advance.note_start_grace_sample(renderer_id, rel_ms, duration_ms, uri);
  }
}

bool try_engine_stall_watchdog_advance(std::string_view renderer_id, std::uint64_t rel_ms, std::uint64_t duration_ms,
                                       std::string_view state, std::optional<std::uint32_t> duration_secs) {
  const auto neighbours = current();
  return neighbours->track_advance.try_engine_stall_watchdog_advance &&
         neighbours->track_advance.try_engine_stall_watchdog_advance(renderer_id, rel_ms, duration_ms, state,
                                                                     duration_secs);
}

bool try_stopped_advance(std::string_view renderer_id, std::string_view state, std::uint64_t position_ms,
                         std::uint64_t duration_ms, std::uint64_t since_start_ms) {
  const auto neighbours = current();
  return neighbours->track_advance.try_stopped_advance &&
         neighbours->track_advance.try_stopped_advance(renderer_id, state, position_ms, duration_ms, since_start_ms);
}

void handle_setnext_armed_boundary(const SharedState& state, const std::string& control_url,
                                   const std::string& renderer_id, const setnext_boundary::QueuedSetNext& queued,
                                   std::chrono::steady_clock::time_point handed_over) {
  const auto neighbours = current();
  if (neighbours->track_advance.handle_setnext_armed_boundary) {
    neighbours->track_advance.handle_setnext_armed_boundary(state, control_url, renderer_id, queued, handed_over);
  }
}

bool engine_advance_may_proceed(std::string_view renderer_id, std::string_view attempt) {
  const auto neighbours = current();
  return neighbours->track_advance.engine_advance_may_proceed &&
         neighbours->track_advance.engine_advance_may_proceed(renderer_id, attempt);
}

bool is_boundary_verification_active(std::string_view renderer_id) {
  const auto neighbours = current();
  return neighbours->track_advance.is_boundary_verification_active &&
         neighbours->track_advance.is_boundary_verification_active(renderer_id);
}

void reset_start_grace(std::string_view renderer_id) {
  const auto neighbours = current();
  if (neighbours->track_advance.reset_start_grace) neighbours->track_advance.reset_start_grace(renderer_id);
}

void cancel_plain_advance_confirm(std::string_view renderer_id) {
  const auto neighbours = current();
  if (neighbours->track_advance.cancel_plain_advance_confirm) {
    neighbours->track_advance.cancel_plain_advance_confirm(renderer_id);
  }
}

void mark_boundary_pending(std::string_view renderer_id) {
  const auto neighbours = current();
  if (neighbours->track_advance.mark_boundary_pending) neighbours->track_advance.mark_boundary_pending(renderer_id);
}

bool radio_session_waiting() {
  const auto neighbours = current();
  return neighbours->track_advance.radio_session_waiting && neighbours->track_advance.radio_session_waiting();
}

void note_last_session_volume(std::uint8_t volume) {
  const auto neighbours = current();
  if (neighbours->track_advance.note_last_session_volume) neighbours->track_advance.note_last_session_volume(volume);
}

bool try_emit_boundary_track_ended(const SharedState& state, std::string_view renderer_id, std::string_view source,
                                   std::optional<std::uint32_t> duration_secs,
                                   std::optional<std::pair<std::uint64_t, std::uint64_t>> stopped_at) {
  const auto neighbours = current();
  if (neighbours->track_advance.try_emit_boundary_track_ended) {
    return neighbours->track_advance.try_emit_boundary_track_ended(state, renderer_id, source, duration_secs,
                                                                   stopped_at);
  }
  return transport_events::try_emit_renderer_track_ended(renderer_id, source, duration_secs);
}

bool note_queued_track_taken(const SharedState& state, std::string_view renderer_id, std::string_view state_text,
                             const soap::PositionInfo& position) {
  const auto neighbours = current();
  return neighbours->track_advance.note_queued_track_taken &&
         neighbours->track_advance.note_queued_track_taken(state, renderer_id, state_text, position);
}

void observe_play_transition(std::string_view renderer_id) {
  const auto neighbours = current();
  if (neighbours->track_advance.observe_play_transition) {
    neighbours->track_advance.observe_play_transition(renderer_id);
    return;
  }
  transport_events::clear_track_end_session(renderer_id);
}

}  // namespace track_advance

}  // namespace corvane::transport_neighbours
