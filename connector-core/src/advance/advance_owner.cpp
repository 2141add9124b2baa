#include "advance/advance_owner.hpp"

#include <nlohmann/json.hpp>

#include "transport/gapless_coverage.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "diagnostics/build_info.hpp"
#include "state/timing_overrides.hpp"
#include "transport/track_end_bookkeeping.hpp"
#include "transport/transport_areas.hpp"

namespace corvane::advance_owner {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::advance_owner";
constexpr std::string_view kProbeId = "_beacon_probe";

std::chrono::steady_clock::time_point (*clock_now)() = &std::chrono::steady_clock::now;

std::uint64_t stall_fire_ms() {
  const auto& overrides = timing_overrides::timing_overrides();
  return overrides.stall_watchdog ? static_cast<std::uint64_t>(overrides.stall_watchdog->count()) : kStallFireMs;
}

std::string_view owner_text(bool gapless_setnext_active, bool setnext_armed) {
  return gapless_setnext_active && setnext_armed ? "engine_native_chain" : "web";
}

}  // namespace

void set_clock_for_tests(std::chrono::steady_clock::time_point (*now)()) {
  clock_now = now ? now : &std::chrono::steady_clock::now;
}

std::string_view source_text(TrackTransitionSource source) {
  switch (source) {
    case TrackTransitionSource::PlayUri: return "play_uri";
    case TrackTransitionSource::TransitioningHandoff: return "transitioning_handoff";
    case TrackTransitionSource::ZeltoTrackId: break;
  }
  return "zelto_track_id";
}

std::string_view attempt_text(AdvanceAttempt attempt) {
  switch (attempt) {
    case AdvanceAttempt::EngineTimerMonitor: return "engine_timer_monitor";
    case AdvanceAttempt::EngineStallWatchdog: return "engine_stall_watchdog";
    case AdvanceAttempt::EngineDeviceEndSignal: return "engine_device_end_signal";
    case AdvanceAttempt::EngineStateMonitor: break;
  }
  return "engine_state_monitor";
}

AdvanceAttempt attempt_from_text(std::string_view text) {
  if (text == "engine_timer_monitor") return AdvanceAttempt::EngineTimerMonitor;
  if (text == "engine_stall_watchdog") return AdvanceAttempt::EngineStallWatchdog;
  if (text == "engine_device_end_signal") return AdvanceAttempt::EngineDeviceEndSignal;
  return AdvanceAttempt::EngineStateMonitor;
}

bool engine_advance_may_proceed(std::string_view renderer_id, AdvanceAttempt attempt, bool gapless_setnext_active,
                                bool setnext_armed) {
  if (gapless_setnext_active && setnext_armed) return true;
  CORVANE_LOG_INFO(kTarget, "[AdvanceOwner] advance_noop renderer={} attempted_by={} owner={} reason={}", renderer_id,
                   attempt_text(attempt), "web", "non_owner");
  diagnostic_log::log("info", "transport", "advance_noop",
                      nlohmann::json{{"renderer_id", renderer_id},
                                     {"attempted_by", attempt_text(attempt)},
                                     {"owner", "web"},
                                     {"reason", "non_owner"}});
  return false;
}

void note_stall_watchdog_sample(AdvanceOwnerState& owners, std::string_view renderer_id, std::uint64_t position_ms,
                                std::uint64_t duration_ms, std::string_view transport_state) {
  if (duration_ms == 0) {
    owners.reset_stall_watchdog(renderer_id);
    return;
  }
  const auto old = owners.take_stall_cell(renderer_id);
  const bool advanced = old && old->last_position_ms && position_ms > *old->last_position_ms;
  StallWatchdogCell cell;
  cell.last_position_ms = position_ms;
  const bool moving_state = transport_state == "PLAYING" || transport_state == "TRANSITIONING";
  if (moving_state && position_ms + 500 >= duration_ms && !advanced) {
    cell.stalled_since = old && old->stalled_since ? *old->stalled_since : clock_now();
  }
  owners.put_stall_cell(renderer_id, cell);
}

void emit_advance_owner_stall_beacon(std::string_view renderer_id, bool engine_owned, std::uint64_t frozen_ms,
                                     double position_secs, double duration_secs) {
  const std::string_view owner = engine_owned ? "engine_native_chain" : "web";
  CORVANE_LOG_WARN(kTarget, "[AdvanceOwner] advance_owner_stall renderer={} owner={} position={} duration={} frozen_ms={}",
                   renderer_id, owner, position_secs, duration_secs, frozen_ms);
  diagnostic_log::log("warn", "transport", "advance_owner_stall",
                      nlohmann::json{{"renderer_id", renderer_id},
                                     {"owner", owner},
                                     {"position_secs", position_secs},
                                     {"duration_secs", duration_secs},
                                     {"frozen_ms", frozen_ms},
                                     {"ctx", build_info::fleet_beacon_context()}});
}

namespace track_transition {

void observe_track_transition(transport_events::TrackAdvance& advance, std::string_view renderer_id,
                              TrackTransitionSource source) {
  CORVANE_LOG_INFO(kTarget, "[TrackTransition] observed renderer={} source={}", renderer_id, source_text(source));
  auto& coverage = advance.gapless_coverage();
  if (source == TrackTransitionSource::PlayUri && coverage.take_boundary_pending(renderer_id)) {
    (void)coverage.record_boundary(renderer_id, false, true, std::nullopt);
  }
  advance.boundary_sessions().reset_boundary_session(renderer_id);
  transport_events::clear_track_end_session(advance, renderer_id);
  advance.advance_owner_state().reset_stall_watchdog(renderer_id);
  diagnostic_log::log("info", "transport", "track_transition",
                      nlohmann::json{{"renderer_id", renderer_id}, {"source", source_text(source)}});
}

void observe_transport_sample(transport_events::TrackAdvance& advance, std::string_view renderer_id, std::string_view current_uri,
                              std::optional<std::string_view> previous_uri, std::string_view previous_state,
                              std::string_view current_state) {
  const bool uri_changed = previous_uri && !previous_uri->empty() && !current_uri.empty() && *previous_uri != current_uri;
  const bool handoff = (current_state == "PLAYING" && previous_state == "TRANSITIONING") ||
                       (current_state == "TRANSITIONING" && previous_state == "PLAYING");
  if (handoff || uri_changed) observe_track_transition(advance, renderer_id, TrackTransitionSource::TransitioningHandoff);
}

void wire_track_transition_symbols() {
  // The probe renderer's marks go to a throwaway transport side, away from the program's.
  transport::TransportAreas probe;
  observe_track_transition(probe, kProbeId, TrackTransitionSource::PlayUri);
  (void)web::observe_track_transition_from_web(probe, std::string(kProbeId), std::nullopt, std::nullopt);
  gapless_coverage::wire_gapless_coverage_symbols(probe.gapless_coverage());
}

namespace web {

Status observe_track_transition_from_web(transport_events::TrackAdvance& advance, std::string renderer_id, std::optional<std::string> track_id,
                                         std::optional<std::string> source) {
  const std::string text = source.value_or("zelto_track_id");
  TrackTransitionSource mapped = TrackTransitionSource::ZeltoTrackId;
  if (text == "play_uri") {
    mapped = TrackTransitionSource::PlayUri;
  } else if (text == "transitioning_handoff" || text == "transitioning") {
    mapped = TrackTransitionSource::TransitioningHandoff;
  }
  if (track_id) {
    CORVANE_LOG_DEBUG(kTarget, "[TrackTransition] web observe renderer={} track_id={} source={}", renderer_id,
                      *track_id, source_text(mapped));
  }
  observe_track_transition(advance, renderer_id, mapped);
  return {};
}

}  // namespace web
}  // namespace track_transition

namespace stall {

bool try_engine_stall_watchdog_advance(transport_events::TrackAdvance& advance, std::string_view renderer_id,
                                       std::uint64_t position_ms,
                                       std::uint64_t duration_ms, std::string_view transport_state,
                                       std::optional<std::uint32_t> known_duration_secs) {
  const bool usable = duration_ms >= 1000 && duration_ms <= 36000999;
  std::uint64_t effective = 0;
  if (usable) {
    effective = duration_ms;
  } else if (duration_ms >= 1 && duration_ms <= position_ms + 500) {
    effective = std::max<std::uint64_t>(position_ms, 1);
  }
  auto& owners = advance.advance_owner_state();
  note_stall_watchdog_sample(owners, renderer_id, position_ms, effective, transport_state);
  const auto cell = owners.take_stall_cell(renderer_id);
  if (!cell) return false;
  owners.put_stall_cell(renderer_id, *cell);
  if (!cell->stalled_since) return false;
  const auto frozen = std::chrono::duration_cast<std::chrono::milliseconds>(clock_now() - *cell->stalled_since);
  const std::uint64_t frozen_ms = frozen.count() > 0 ? static_cast<std::uint64_t>(frozen.count()) : 0;
  if (frozen_ms < stall_fire_ms()) return false;
  const bool known_counts = known_duration_secs && *known_duration_secs >= 1 && *known_duration_secs <= 36000;
  double duration_secs = 0;
  if (usable) {
    duration_secs = static_cast<double>(duration_ms) / 1000.0;
  } else if (known_counts) {
    duration_secs = static_cast<double>(*known_duration_secs);
  }
  const auto [gapless, armed] = owners.context_for(renderer_id);
  emit_advance_owner_stall_beacon(renderer_id, gapless && armed, frozen_ms, static_cast<double>(position_ms) / 1000.0,
                                  duration_secs);
  return transport_events::try_emit_renderer_track_ended(advance, renderer_id, "stall-watchdog",
                                                         known_counts ? known_duration_secs : std::nullopt);
}

}  // namespace stall

namespace beacons {

void fleet_advance_owner_beacon_fields(transport_events::TrackAdvance& advance, nlohmann::json& object,
                                       std::string_view renderer_id, bool gapless_setnext_active,
                                       bool setnext_armed) {
  advance.advance_owner_state().set_context(renderer_id, gapless_setnext_active, setnext_armed);
  (void)engine_advance_may_proceed(renderer_id, AdvanceAttempt::EngineDeviceEndSignal, gapless_setnext_active,
                                   setnext_armed);
  track_transition::wire_track_transition_symbols();
  object["advance_owner"] = owner_text(gapless_setnext_active, setnext_armed);
  object["gapless_setnext_active"] = gapless_setnext_active;
  object["setnext_armed"] = setnext_armed;
}

}  // namespace beacons

}  // namespace corvane::advance_owner
