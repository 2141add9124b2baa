#include "advance/setnext_boundary_handler.hpp"

#include "advance/advance_timing.hpp"
#include "playback/boundary_machine.hpp"
#include "transport/gapless_coverage.hpp"
#include "logging/logging.hpp"
#include "playback/play_attempts.hpp"
#include "proxy/network_session_watch.hpp"
#include "renderers/capabilities/renderer_playback_hints.hpp"
#include "state/app_state_lock.hpp"
#include "transport/monitor_registry.hpp"
#include "transport/track_end_bookkeeping.hpp"
#include "transport/transport_areas.hpp"
#include "transport/transport_tasks.hpp"
#include "proxy/listener.hpp"
#include "model/renderer_profile.hpp"

namespace corvane::setnext_boundary {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::setnext_boundary";

struct DeviceTexts {
  std::string manufacturer;
  std::string model;
  std::string name;
  device_profile::DeviceProfile profile;
};

DeviceTexts device_texts(const commands::SharedState& state, std::string_view renderer_id) {
  if (!state) return {};
  auto locked = state->lock();
  if (!locked) return {};
  const auto found = (*locked)->renderers.find(std::string(renderer_id));
  if (found == (*locked)->renderers.end()) return {};
  return {found->second.manufacturer, found->second.model, found->second.name,
          corvane::renderer::device_profile_of(found->second)};
}

// Ends the verification on every way out, also when the task is dropped.
class VerificationGuard {
 public:
  VerificationGuard(BoundaryVerifications& verifications, std::string renderer_id)
      : verifications_(verifications), renderer_id_(std::move(renderer_id)) {}
  ~VerificationGuard() { end(); }
  VerificationGuard(const VerificationGuard&) = delete;
  VerificationGuard& operator=(const VerificationGuard&) = delete;
  void end() {
    if (ended_) return;
    ended_ = true;
    verifications_.end(renderer_id_);
  }

 private:
  BoundaryVerifications& verifications_;
  std::string renderer_id_;
  bool ended_ = false;
};

void advanced_path(transport::TransportAreas& areas, const commands::SharedState& state, std::string_view renderer_id, std::string_view transport_state,
                   const soap::PositionInfo& position, bool nudged) {
  if (state) clear_queued_setnext(*state, renderer_id);
  emit_device_advanced_position(areas, renderer_id, transport_state, position);
  transport_events::emit_transport_state_changed(areas, renderer_id, transport_state);
  transport_events::notify_natural_track_boundary(areas, renderer_id, "device", "advanced");
  (void)areas.boundary_sessions().try_claim_boundary_advance(renderer_id, "device-advanced");
  const BoundaryOutcome outcome = nudged ? BoundaryOutcome::Nudged : BoundaryOutcome::HandoffOk;
  beacons::emit_boundary_outcome_beacon(areas, renderer_id, outcome, true, std::nullopt);
  (void)areas.gapless_coverage().record_boundary(renderer_id, true, false, std::nullopt);
  CORVANE_LOG_INFO(kTarget, "[SetNext boundary] renderer={} setnext_armed=true owner=device outcome={} track_uri={} "
                   "transport={}",
                   renderer_id, outcome_name(outcome), position.track_uri, transport_state);
}

}  // namespace

bool nudge_play_at_setnext_boundary(std::string_view renderer_id, const std::string& control_url,
                                    const BoundaryTools& tools) {
  auto state = tools.wire.transport_state(control_url);
  if (!state) {
    CORVANE_LOG_DEBUG(kTarget, "[SetNext boundary] nudge skipped renderer={} GetTransportInfo: {}", renderer_id,
                      state.error().message);
    return false;
  }
  if (*state != "STOPPED" && *state != "PAUSED_PLAYBACK") return false;
  CORVANE_LOG_INFO(kTarget, "[SetNext boundary] STOPPED+armed \u2014 nudging Play renderer={}", renderer_id);
  const auto played = soap::PlaySequence(tools.wire.sequence_services()).upnp_play_with_retry(control_url);
  if (!played) {
    CORVANE_LOG_WARN(kTarget, "[SetNext boundary] Play nudge failed renderer={}: {}", renderer_id,
                     played.error().message);
    return false;
  }
  CORVANE_LOG_INFO(kTarget, "[SetNext boundary] Play nudge sent renderer={}", renderer_id);
  return true;
}

VerificationResult run_boundary_verification(transport::TransportAreas& areas, const commands::SharedState& state, std::string_view renderer_id,
                                             const std::string& control_url, const QueuedSetNext& queued,
                                             const BoundaryTools& tools) {
  auto& verifications = areas.boundary_verifications();
  if (!verifications.begin(renderer_id)) {
    CORVANE_LOG_INFO(kTarget, "[SetNext boundary] verification already active renderer={} setnext_armed=true",
                     renderer_id);
    return VerificationResult::Stopped;
  }
  VerificationGuard guard{verifications, std::string(renderer_id)};
  const std::string title = queued.title.value_or("?");
  CORVANE_LOG_INFO(kTarget,
                   "[SetNext boundary] verification started renderer={} setnext_armed=true owner=pending queued_title={}",
                   renderer_id, title);
  const auto& wire = tools.wire;
  const auto started = wire.now();
  bool nudged = false;
  const auto failure_end = [&] {
    CORVANE_LOG_INFO(kTarget,
                     "[SetNext boundary] renderer={} setnext_armed=true owner=client outcome=fallback "
                     "verification_failed fallback_fired=true",
                     renderer_id);
    guard.end();
    return VerificationResult::Failed;
  };
  while (true) {
    if (transport_events::user_transport_stop_active(areas, renderer_id)) {
      CORVANE_LOG_INFO(kTarget, "[SetNext boundary] verification aborted renderer={} owner=client outcome=user_stop",
                       renderer_id);
      guard.end();
      return VerificationResult::Stopped;
    }
    if (wire.cancelled()) return VerificationResult::Stopped;
    const std::uint64_t elapsed = wire.elapsed_ms_since(started);
    auto transport_state = wire.transport_state(control_url);
    if (!transport_state) {
      CORVANE_LOG_DEBUG(kTarget, "[SetNext boundary] GetTransportInfo failed renderer={}: {}", renderer_id,
                        transport_state.error().message);
      if (elapsed > kPollFailureLimitMs) return failure_end();
      wire.pause(kVerifyCyclePause);
      continue;
    }
    auto position = wire.position_info(control_url);
    if (!position) {
      CORVANE_LOG_DEBUG(kTarget, "[SetNext boundary] GetPositionInfo failed renderer={}: {}", renderer_id,
                        position.error().message);
      if (elapsed > kPollFailureLimitMs) return failure_end();
      wire.pause(kVerifyCyclePause);
      continue;
    }
    const BoundaryPollSnapshot snapshot = snapshot_from_poll(*transport_state, *position);
    if (snapshot.transport_state == "STOPPED" && !nudged && elapsed <= kNudgeWindowMs) {
      // Play starts whatever is loaded: only a renderer that loaded the queued track is
      // nudged, never one that still holds the track that just finished.
      if (device_uri_matches_queued(snapshot.track_uri, queued.next_uri)) {
        if (nudge_play_at_setnext_boundary(renderer_id, control_url, tools)) {
          nudged = true;
          wire.pause(kAfterNudgePause);
          continue;
        }
      } else {
        CORVANE_LOG_INFO(kTarget,
                         "[SetNext boundary] nudge skipped renderer={} stopped on another track than the queued one",
                         renderer_id);
      }
    }
    const DeviceTexts texts = device_texts(state, renderer_id);
    const auto verdict = evaluate_boundary_poll_for_device(snapshot, queued.next_uri, queued.title, elapsed,
                                                           kVerdictLimitMs, texts.manufacturer, texts.model, texts.name);
    if (verdict == BoundaryPollVerdict::DeviceAdvanced) {
      advanced_path(areas, state, renderer_id, snapshot.transport_state, *position, nudged);
      guard.end();
      return VerificationResult::Advanced;
    }
    if (verdict == BoundaryPollVerdict::GiveUp) return failure_end();
    const auto family =
        boundary_machine::classify_boundary_family(snapshot.transport_state, texts.profile);
    CORVANE_LOG_DEBUG(kTarget, "[SetNext boundary] family={} renderer={} transport={} elapsed={}ms",
                      boundary_machine::family_name(family), renderer_id, snapshot.transport_state, elapsed);
    wire.pause(kVerifyCyclePause);
  }
}

bool note_queued_track_taken(transport::TransportAreas& areas, const commands::SharedState& state, std::string_view renderer_id,
                             std::string_view transport_state, const soap::PositionInfo& position) {
  if (transport_state != "PLAYING" && transport_state != "TRANSITIONING") return false;
  if (!state) return false;
  const auto queued = read_queued_setnext(*state, renderer_id);
  if (!queued || !device_uri_matches_queued(position.track_uri, queued->next_uri)) return false;
  auto& verifications = areas.boundary_verifications();
  if (!verifications.begin(renderer_id)) return false;
  VerificationGuard guard{verifications, std::string(renderer_id)};
  CORVANE_LOG_INFO(kTarget, "[SetNext boundary] renderer={} took the queued track while {} \u2014 advanced",
                   renderer_id, transport_state);
  advanced_path(areas, state, renderer_id, transport_state, position, false);
  return true;
}

}  // namespace corvane::setnext_boundary

namespace corvane::commands {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::setnext_boundary";
using setnext_boundary::BoundaryOutcome;

playback_strategy::TrackParams replay_track(const setnext_boundary::QueuedSetNext& queued) {
  playback_strategy::TrackParams track;
  track.uri = queued.track_uri;
  track.title = queued.title.value_or(std::string());
  track.artist = queued.artist.value_or(std::string());
  track.album = queued.album;
  track.art_url = queued.art_url;
  track.start_seconds = 0;
  track.format_id = queued.track_param_code;
  track.duration_secs = queued.duration_secs;
  return track;
}

void fell_back(transport::TransportAreas& areas, std::string_view renderer_id, std::string_view detail) {
  setnext_boundary::emit_boundary_outcome_beacon(areas, renderer_id, BoundaryOutcome::FellBack,
                                                 true, detail);
}

}  // namespace

bool confirm_renderer_playing(const play_wire::PlayWire& wire, const std::string& control_url,
                              std::chrono::milliseconds window) {
  const auto deadline = wire.now() + window;
  while (wire.now() < deadline) {
    auto state = wire.transport_state(control_url);
    if (state && (*state == "PLAYING" || *state == "TRANSITIONING")) return true;
    if (!wire.pause(setnext_boundary::kConfirmPollInterval)) return false;
  }
  return false;
}

void handle_setnext_boundary_fallback(transport::TransportAreas& areas, const SharedState& state, const std::string& renderer_id,
                                      const std::string& control_url, const setnext_boundary::QueuedSetNext& queued,
                                      std::uint64_t since_boundary_ms, const setnext_boundary::BoundaryTools& tools) {
  if (since_boundary_ms > transport_events::boundary_window_ms(setnext_boundary::kAutoResumeWindowMs) || queued.track_uri.empty()) {
    fell_back(areas, renderer_id, "verify_fallback_no_auto_resume");
    (void)transport_events::try_emit_renderer_track_ended(areas, renderer_id,
                                                          "setnext-verify-fallback", std::nullopt);
    return;
  }
  if (tools.abort_all_monitors) {
    tools.abort_all_monitors("boundary auto-resume");
  } else {
    abort_all_transport_monitors(state, "boundary auto-resume");
  }
  const auto track = replay_track(queued);
  std::string last_error;
  std::optional<std::string> strategy;
  for (std::uint32_t attempt = 1; attempt <= setnext_boundary::kAutoResumeAttempts && !strategy; ++attempt) {
    CORVANE_LOG_INFO(kTarget, "[boundary_auto_resume] attempt {}/{} renderer={} title={}", attempt,
                     setnext_boundary::kAutoResumeAttempts, renderer_id, queued.title.value_or("?"));
    Result<std::string> played = fail(std::string("no play"));
    if (tools.replay) {
      played = tools.replay(state, renderer_id, track);
    } else {
      playback_strategy::PlayRun run;
      run.wire = tools.wire;
      run.field_reports = tools.field_reports;
      played = playback_strategy::attempt_play_with_retry(state, renderer_id, track, run);
    }
    if (played) {
      strategy = *played;
    } else {
      last_error = played.error().message;
    }
  }
  if (!strategy) {
    CORVANE_LOG_WARN(kTarget, "[boundary_auto_resume] outcome=failed renderer={} last_error={}", renderer_id,
                     last_error);
    transport_events::emit_boundary_auto_resume_failed(
        areas, renderer_id, "SetNext boundary handoff failed; connector auto-resume exhausted: " + last_error);
    fell_back(areas, renderer_id, "auto_resume_exhausted");
    (void)transport_events::try_emit_renderer_track_ended(areas, renderer_id,
                                                          "setnext-verify-fallback", std::nullopt);
    return;
  }
  CORVANE_LOG_INFO(kTarget, "[boundary_auto_resume] outcome=success renderer={} strategy={}", renderer_id, *strategy);
  if (!confirm_renderer_playing(tools.wire, control_url, setnext_boundary::kConfirmWindow)) {
    CORVANE_LOG_WARN(kTarget,
                     "[boundary_auto_resume] outcome=unconfirmed renderer={} \u2014 SOAP succeeded but transport not "
                     "PLAYING; preserving track wall clock",
                     renderer_id);
    fell_back(areas, renderer_id, "auto_resume_unconfirmed");
    (void)transport_events::try_emit_renderer_track_ended(
        areas, renderer_id, "boundary-auto-resume-unconfirmed",
        queued.duration_secs != 0 ? std::optional<std::uint32_t>(queued.duration_secs) : std::nullopt);
    return;
  }
  setnext_boundary::emit_boundary_outcome_beacon(areas, renderer_id, BoundaryOutcome::Nudged,
                                                 true, "auto_resumed");
  bool poll_hint = false;
  bool chain = false;
  if (state) {
    if (auto locked = state->lock()) {
      (*locked)->active_renderer_id = renderer_id;
      const auto found = (*locked)->renderers.find(renderer_id);
      if (found != (*locked)->renderers.end()) setnext_boundary::clear_queued_fields(found->second);
    }
    if (auto locked = state->lock()) {
      const auto found = (*locked)->renderers.find(renderer_id);
      if (found != (*locked)->renderers.end()) {
        poll_hint = renderer_capabilities::renderer_playback_hints::renderer_skips_transport_info_poll(
            corvane::renderer::device_profile_of(found->second), found->second.transport_type);
        chain = found->second.gapless_enabled && found->second.avt_supports_set_next;
      }
    }
  }
  transport_events::mark_track_wall_start(areas, renderer_id);
  const TransportMonitorInputs inputs{renderer_id, control_url, queued.duration_secs, poll_hint, chain};
  if (tools.start_monitor) {
    tools.start_monitor(state, inputs);
  } else {
    start_transport_monitor(areas, state, inputs);
  }
  transport_events::clear_track_end_session(areas, renderer_id);
  transport_events::notify_natural_track_boundary(areas, renderer_id, "client", "auto_resumed");
}

void handle_setnext_armed_boundary(transport::TransportAreas& areas, const SharedState& state, const std::string& renderer_id,
                                   const std::string& control_url, const setnext_boundary::QueuedSetNext& queued,
                                   std::chrono::steady_clock::time_point boundary_seen,
                                   const setnext_boundary::BoundaryTools& tools) {
  const bool never_reached = tools.prefetch_delivery_failed ? tools.prefetch_delivery_failed(queued.next_uri)
                                                            : proxy::gapless_prefetch_delivery_failed(
                                                                  *proxy::runtime_of(*state).session_watches, queued.next_uri);
  if (never_reached) {
    CORVANE_LOG_INFO(kTarget, "[SetNext boundary] prefetch device_never_reached_us \u2014 plain advance renderer={} title={}",
                     renderer_id, queued.title.value_or("?"));
    fell_back(areas, renderer_id, "prefetch_never_reached");
    (void)areas.plain_advance_watches().mark_pending(renderer_id);
    (void)advance_timing::try_emit_boundary_track_ended_with_signal(
        areas, state, renderer_id, "prefetch-never-reached",
        queued.duration_secs != 0 ? std::optional<std::uint32_t>(queued.duration_secs) : std::nullopt, std::nullopt);
    return;
  }
  const auto result = setnext_boundary::run_boundary_verification(areas, state, renderer_id, control_url, queued, tools);
  if (result != setnext_boundary::VerificationResult::Failed) return;
  const auto since = tools.wire.now() - boundary_seen;
  const auto since_ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  handle_setnext_boundary_fallback(areas, state, renderer_id, control_url, queued,
                                   since_ms > 0 ? static_cast<std::uint64_t>(since_ms) : 0, tools);
}

void spawn_setnext_armed_boundary(transport::TransportAreas& areas, const SharedState& state, const std::string& renderer_id,
                                  const std::string& control_url, const setnext_boundary::QueuedSetNext& queued,
                                  std::chrono::steady_clock::time_point boundary_seen,
                                  playback::FieldReports* field_reports) {
  // The task holds the state, which holds `areas`: the owner outlives the task.
  areas.task_runtime().spawn_blocking("setnext-boundary", [&areas, state, renderer_id, control_url, queued, boundary_seen,
                                                           field_reports] {
    setnext_boundary::BoundaryTools tools;
    tools.field_reports = field_reports;
    handle_setnext_armed_boundary(areas, state, renderer_id, control_url, queued, boundary_seen, tools);
  });
}

}  // namespace corvane::commands
