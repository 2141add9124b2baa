#include "transport/track_end_bookkeeping.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "playback/boundary_machine.hpp"
#include "playback/transport_advance_guard.hpp"
#include "logging/logging.hpp"
#include "state/timing_overrides.hpp"
#include "state/listening_evidence.hpp"
#include "transport/local_hold_pause.hpp"
#include "transport/transport_event_delivery.hpp"
#include "transport/track_end_session.hpp"
#include "transport/transport_areas.hpp"

namespace corvane::transport_events {
namespace {

constexpr std::string_view kTrackEndBookkeepingTarget = "corvane_connector_core::transport_events";

Clock::time_point (*clock_now)() = &Clock::now;

bool within(std::optional<Clock::time_point> since, std::chrono::seconds window) {
  if (!since) return false;
  return std::chrono::duration_cast<std::chrono::seconds>(clock_now() - *since) < window;
}

}  // namespace

void set_clock_for_tests(Clock::time_point (*now)()) { clock_now = now; }

std::string_view attempt_kind_for_source(std::string_view source) {
  if (source.find("timer") != std::string_view::npos) return "engine_timer_monitor";
  if (source.find("stall") != std::string_view::npos) return "engine_stall_watchdog";
  if (source.find("device-end") != std::string_view::npos) return "engine_device_end_signal";
  return "engine_state_monitor";
}

void mark_track_wall_start(TrackAdvance& advance, std::string_view renderer_id) {
  advance.track_end_session().mark_wall_start(renderer_id, clock_now());
  if (auto* grace = advance.start_grace()) grace->reset_start_grace(renderer_id);
  // A new track under a monitor: the marks of the previous one no longer apply. The track
  // advance's transition clears them too, among the rest of its per-track bookkeeping.
  clear_track_end_session(advance, renderer_id);
  if (auto* gate = advance.track_end_gate()) gate->observe_play_transition(renderer_id);
}

std::uint64_t early_end_window_ms() {
  const auto& overridden = timing_overrides::timing_overrides().boundary_window;
  return overridden ? static_cast<std::uint64_t>(overridden->count()) : kEarlyEndWindowMs;
}

std::uint64_t boundary_window_ms(std::uint64_t product_ms) {
  return product_ms * early_end_window_ms() / kEarlyEndWindowMs;
}

std::uint64_t track_wall_elapsed_ms(TrackAdvance& advance, std::string_view renderer_id) {
  const auto start = advance.track_end_session().wall_start(renderer_id);
  if (!start) return 0;
  const auto now = clock_now();
  if (now < *start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - *start).count());
}

void mark_user_transport_stop(TrackAdvance& advance, std::string_view renderer_id) {
  advance.listening_evidence().on_user_transport_stop(renderer_id);
  if (auto* gate = advance.track_end_gate()) gate->cancel_plain_advance_confirm(renderer_id);
  advance.track_end_session().mark_user_stop(renderer_id, clock_now());
}

void mark_user_transport_pause(TrackAdvance& advance, std::string_view renderer_id) {
  if (auto* gate = advance.track_end_gate()) gate->cancel_plain_advance_confirm(renderer_id);
  advance.track_end_session().mark_user_stop(renderer_id, clock_now());
}

bool user_transport_stop_active(TrackAdvance& advance, std::string_view renderer_id) {
  return within(advance.track_end_session().user_stop(renderer_id), kUserStopWindow);
}

void clear_track_end_session(TrackAdvance& advance, std::string_view renderer_id) {
  advance.track_end_session().clear(renderer_id);
  advance.local_holds().clear_renderer_session(renderer_id);
}

bool track_end_emit_blocked(TrackAdvance& advance, std::string_view renderer_id, std::string_view source) {
  // With no track advance the engine never owns a track end: the web view advances.
  auto* const gate = advance.track_end_gate();
  if (!gate || !gate->engine_advance_may_proceed(renderer_id, attempt_kind_for_source(source))) return true;
  if (user_transport_stop_active(advance, renderer_id)) {
    CORVANE_LOG_INFO(kTrackEndBookkeepingTarget, "[TransportMonitor] suppressed renderer-track-ended renderer={} source={} (user stop/pause)",
                     renderer_id, source);
    return true;
  }
  if (within(advance.track_end_session().end_emitted(renderer_id), kTrackEndDedupeWindow)) {
    CORVANE_LOG_INFO(kTrackEndBookkeepingTarget, "[TransportMonitor] deduped renderer-track-ended renderer={} source={}", renderer_id,
                     source);
    return true;
  }
  if (auto* boundary = advance.boundary_advance(); boundary && boundary->is_boundary_verification_active(renderer_id)) {
    CORVANE_LOG_INFO(kTrackEndBookkeepingTarget,
                     "[TransportMonitor] suppressed renderer-track-ended renderer={} source={} (SetNext boundary "
                     "verify active)",
                     renderer_id, source);
    return true;
  }
  return false;
}

bool try_emit_renderer_track_ended(TrackAdvance& advance, std::string_view renderer_id, std::string_view source,
                                   std::optional<std::uint32_t> duration_secs) {
  if (track_end_emit_blocked(advance, renderer_id, source)) return false;
  const std::uint64_t wall_elapsed = track_wall_elapsed_ms(advance, renderer_id);
  auto* const start_grace = advance.start_grace();
  const StartGraceSnapshot grace = start_grace ? start_grace->start_grace_snapshot(renderer_id) : StartGraceSnapshot{};
  const bool uri_changed = start_grace && start_grace->start_grace_uri_changed(renderer_id);
  if (wall_elapsed < early_end_window_ms() && !uri_changed) {
    const std::uint64_t effective_duration =
        duration_secs && *duration_secs != 0 ? std::uint64_t{*duration_secs} * 1000 : grace.duration_ms;
    const std::uint64_t base = grace.first_position_ms.value_or(grace.last_position_ms);
    const std::uint64_t progress_limit = base > UINT64_MAX - 1500 ? UINT64_MAX : base + 1500;
    std::string_view reason;
    if (grace.highest_position_ms <= progress_limit) {
      reason = "stopped_without_progress";
    } else if (effective_duration == 0 || grace.last_position_ms + 500 < effective_duration) {
      reason = "stopped_before_end";
    }
    if (!reason.empty()) {
      transport_advance_guard::emit_early_advance_suppressed(renderer_id, source, reason, wall_elapsed);
      return false;
    }
  }
  return finalize_renderer_track_ended(advance, renderer_id, source, duration_secs, wall_elapsed);
}

bool finalize_renderer_track_ended(TrackAdvance& advance, std::string_view renderer_id, std::string_view source,
                                   std::optional<std::uint32_t> duration_secs, std::uint64_t wall_elapsed_ms) {
  if (!advance.boundary_sessions().try_claim_boundary_advance(renderer_id, source)) {
    CORVANE_LOG_INFO(kTrackEndBookkeepingTarget, "[TransportMonitor] deduped boundary advance renderer={} source={} (session already claimed)",
                     renderer_id, source);
    return false;
  }
  advance.track_end_session().mark_end_emitted(renderer_id, clock_now());
  advance.listening_evidence().on_natural_track_completed(renderer_id);
  if (auto* boundary = advance.boundary_advance()) boundary->mark_boundary_pending(renderer_id);
  nlohmann::json payload = nlohmann::json::object();
  payload["rendererId"] = std::string(renderer_id);
  payload["source"] = std::string(source);
  if (duration_secs) payload["durationSecs"] = *duration_secs;
  if (wall_elapsed_ms != 0) payload["wallElapsedMs"] = wall_elapsed_ms;
  CORVANE_LOG_INFO(kTrackEndBookkeepingTarget, "[TransportMonitor] emitted renderer-track-ended renderer={} source={} wall_elapsed={}ms",
                   renderer_id, source, wall_elapsed_ms);
  advance.event_delivery().emit_reload_safe("renderer-track-ended", payload);
  return true;
}

void notify_natural_track_boundary(TrackAdvance& advance, std::string_view renderer_id, std::string_view owner,
                                   std::string_view outcome) {
  CORVANE_LOG_INFO(kTrackEndBookkeepingTarget, "[SetNext boundary] natural completion renderer={} owner={} outcome={}", renderer_id, owner,
                   outcome);
  if (owner == "device") {
    if (outcome == "advanced") advance.listening_evidence().on_natural_track_completed(renderer_id);
  } else if (owner == "client") {
    if (outcome == "auto_resumed") {
      advance.listening_evidence().on_natural_track_completed(renderer_id);
    } else {
      if (auto* boundary = advance.boundary_advance()) boundary->mark_boundary_pending(renderer_id);
    }
  }
}

void emit_transport_state_changed(TrackAdvance& advance, std::string_view renderer_id, std::string_view state,
                                  std::string_view error) {
  advance.listening_evidence().on_transport_state(renderer_id, state);
  nlohmann::json payload = nlohmann::json::object();
  payload["rendererId"] = std::string(renderer_id);
  payload["state"] = std::string(state);
  if (!error.empty()) payload["error"] = std::string(error);
  advance.event_delivery().emit_reload_safe("transport-state-changed", payload);
}

void emit_boundary_auto_resume_failed(TrackAdvance& advance, std::string_view renderer_id, std::string_view message) {
  CORVANE_LOG_WARN(kTrackEndBookkeepingTarget, "[boundary_auto_resume] failed renderer={} message={}", renderer_id, message);
  nlohmann::json payload = nlohmann::json::object();
  payload["rendererId"] = std::string(renderer_id);
  payload["message"] = std::string(message);
  advance.event_delivery().emit_reload_safe("boundary-auto-resume-failed", payload);
}

}  // namespace corvane::transport_events
