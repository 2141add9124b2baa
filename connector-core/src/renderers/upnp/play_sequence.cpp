#include "renderers/upnp/play_sequence.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "diagnostics/build_info.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/log_sanitizer.hpp"
#include "logging/logging.hpp"
#include "upnp/soap/action.hpp"
#include "upnp/soap/parsing.hpp"
#include "renderers/upnp/transport_queries.hpp"

namespace corvane::soap {
namespace {

constexpr std::string_view kPlaySequenceTarget = "corvane_connector_core::soap";
constexpr std::string_view kUnconfirmedTrigger = "upnp_play_unconfirmed";

bool names_busy_fault(std::string_view failure) {
  return names_upnp_fault(failure, "701") || names_upnp_fault(failure, "715");
}

std::string still_transitioning_error(std::uint64_t budget_ms) {
  return fmt::format("device still TRANSITIONING after {}ms recovery wait", budget_ms);
}

// "Some(\"701\")" / "None", as the fault fields appear in the SetNext failure line.
std::string debug_optional(const std::optional<std::string>& text) {
  if (!text) return "None";
  return fmt::format("Some(\"{}\")", *text);
}

}  // namespace

void emit_transition_busy_hold(std::uint64_t elapsed_ms, std::uint64_t wait_ms) {
  CORVANE_LOG_INFO(kPlaySequenceTarget, "[SOAP] {} elapsed_ms={} wait_ms={} ceiling_ms={}", kBusyHoldLabel, elapsed_ms, wait_ms,
                   kBusyHoldCeilingMs);
  diagnostic_log::log("warn", "transport", kBusyHoldLabel,
                      nlohmann::json{{"ceiling_ms", kBusyHoldCeilingMs},
                                     {"ctx", build_info::fleet_beacon_context()},
                                     {"elapsed_ms", elapsed_ms},
                                     {"wait_ms", wait_ms}});
}

std::string hold_exhausted_error(std::uint64_t elapsed_ms) {
  return fmt::format("device_error: {} exhausted after {}ms (ceiling_ms={})", kBusyHoldLabel, elapsed_ms,
                     kBusyHoldCeilingMs);
}

std::string unreachable_confirm_error(std::uint64_t elapsed_ms) {
  return fmt::format("error sending request: renderer answered no GetTransportInfo during play confirmation ({}ms)",
                     elapsed_ms);
}

ConfirmClass classify_play_confirm_states(const std::vector<ConfirmSample>& samples) {
  if (samples.empty()) return {ConfirmClass::Kind::Other, 0, "STOPPED"};
  const auto& last = samples.back();
  const bool played = std::any_of(samples.begin(), samples.end(), [](const auto& s) { return s.state == "PLAYING"; });
  if (played) return {ConfirmClass::Kind::Playing, last.elapsed_ms, "PLAYING"};
  if (last.state == "TRANSITIONING") return {ConfirmClass::Kind::StillTransitioning, last.elapsed_ms, "TRANSITIONING"};
  return {ConfirmClass::Kind::Other, last.elapsed_ms, last.state};
}

PlaySequence::PlaySequence(PlaySequenceServices services) : services_(std::move(services)) {
  if (!services_.now) services_.now = [] { return std::chrono::steady_clock::now(); };
  if (!services_.sleep) services_.sleep = [](std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); };
  if (!services_.emit_transition_busy_hold) services_.emit_transition_busy_hold = emit_transition_busy_hold;
}

Status PlaySequence::check_services(std::initializer_list<std::pair<bool, std::string_view>> members) const {
  std::string missing;
  for (const auto& [present, name] : members) {
    if (present) continue;
    if (!missing.empty()) missing += ", ";
    missing += name;
  }
  if (missing.empty()) return {};
  return fail("play sequence services incomplete: " + missing);
}

upnp::AvTransportClient PlaySequence::avtransport(const std::string& control_url) const {
  if (!services_.send_action) return renderer_clients::avtransport_at(services_.clients.get(), control_url, services_.cancellation);
  return upnp::AvTransportClient([send = services_.send_action, control_url](std::string_view action,
                                                                              std::string_view argument_xml) {
    return send(control_url, action, argument_xml);
  });
}

Result<std::string> PlaySequence::transport_state(const std::string& control_url) const {
  auto body = avtransport(control_url).get_transport_info();
  if (!body) return std::move(body).error();
  return transport_state_from_response(*body);
}

std::uint64_t PlaySequence::elapsed_ms_since(std::chrono::steady_clock::time_point start) const {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(services_.now() - start).count();
  return elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
}

Status PlaySequence::wait_for_transport_not_transitioning_ms(const std::string& control_url,
                                                             std::uint64_t budget_ms) const {
  // A zero budget means the caller had no hold left; the text still names the usual wait.
  if (budget_ms == 0) return fail(still_transitioning_error(kRecoveryWaitMs));
  const auto start = services_.now();
  for (;;) {
    auto state = transport_state(control_url);
    if (!state) return std::move(state).error();
    if (*state != "TRANSITIONING") return {};
    const auto elapsed = elapsed_ms_since(start);
    CORVANE_LOG_INFO(kPlaySequenceTarget,
                     "[SOAP] recovery_deferred_transitioning — renderer still TRANSITIONING, waiting ({}ms elapsed, "
                     "budget={}ms)",
                     elapsed, budget_ms);
    if (elapsed >= budget_ms) return fail(still_transitioning_error(budget_ms));
    services_.sleep(std::chrono::milliseconds(kTransitionPollMs));
  }
}

Status PlaySequence::wait_for_transport_not_transitioning(const std::string& control_url) const {
  return wait_for_transport_not_transitioning_ms(control_url, kRecoveryWaitMs);
}

void PlaySequence::wait_for_uri_loaded(const std::string& control_url) const {
  // Most renderers have loaded the URI by the time they answer SetAVTransportURI, so the
  // first look is at once; a wait before it would only delay every play.
  for (int poll = 1; poll <= kUriLoadPolls; ++poll) {
    if (poll > 1) services_.sleep(std::chrono::milliseconds(kUriLoadPollMs));
    const auto state = transport_state(control_url);
    if (!state) {
      CORVANE_LOG_WARN(kPlaySequenceTarget, "[SOAP] wait_for_uri_loaded poll {}/{}: error={}", poll, kUriLoadPolls,
                       state.error().message);
      continue;
    }
    CORVANE_LOG_INFO(kPlaySequenceTarget, "[SOAP] wait_for_uri_loaded poll {}/{}: state={}", poll, kUriLoadPolls, *state);
    if (*state == "STOPPED" || *state == "PAUSED_PLAYBACK") {
      CORVANE_LOG_INFO(kPlaySequenceTarget, "[SOAP] URI loaded — device ready (state={}), sending Play", *state);
      return;
    }
    if (*state == "PLAYING") {
      CORVANE_LOG_INFO(kPlaySequenceTarget, "[SOAP] device already PLAYING — sending Play to switch track");
      return;
    }
  }
  CORVANE_LOG_WARN(kPlaySequenceTarget, "[SOAP] wait_for_uri_loaded: max polls reached — sending Play anyway");
}

Status PlaySequence::upnp_play_with_retry(const std::string& control_url) const {
  const auto start = services_.now();
  int plays_sent = 0;
  for (;;) {
    const auto elapsed = elapsed_ms_since(start);
    if (elapsed >= kBusyHoldCeilingMs) return fail(hold_exhausted_error(elapsed));
    const auto remaining = kBusyHoldCeilingMs - elapsed;
    if (const auto state = transport_state(control_url)) {
      if (*state == "TRANSITIONING") {
        services_.emit_transition_busy_hold(elapsed, remaining);
        (void)wait_for_transport_not_transitioning_ms(control_url, remaining);
        continue;
      }
      if (*state == "PLAYING") return {};
    }
    if (plays_sent >= kMaxPlayRequests) return fail(hold_exhausted_error(elapsed));
    auto played = avtransport(control_url).play();
    if (played) return {};
    ++plays_sent;
    const auto after = transport_state(control_url);
    if (!after) return fail(fmt::format("Play failed: {}", played.error().message));
    if (*after == "TRANSITIONING") {
      services_.emit_transition_busy_hold(elapsed, remaining);
      continue;
    }
    // A renderer that faults on Play but moves anyway has taken it.
    if (*after == "PAUSED_PLAYBACK" || *after == "PLAYING") return {};
    return fail(fmt::format("Play failed: {}", played.error().message));
  }
}

Status PlaySequence::confirm_upnp_play_started(const std::string& control_url, const std::string& stream_uri,
                                               const std::string& metadata, const RendererIdentity& renderer) const {
  if (auto ready = check_services({{static_cast<bool>(services_.poll_transport_after_play), "poll_transport_after_play"},
                                   {static_cast<bool>(services_.network_session_transcode_failed),
                                    "network_session_transcode_failed"},
                                   {static_cast<bool>(services_.schedule_incident_snapshot),
                                    "schedule_incident_snapshot"}});
      !ready) {
    return ready;
  }
  const auto outcome = services_.poll_transport_after_play(control_url, renderer, stream_uri);
  switch (outcome.kind) {
    case PlayConfirmOutcome::Kind::Confirmed:
      CORVANE_LOG_INFO(kPlaySequenceTarget, "[SOAP] confirmed playing — state={} ({}ms)", outcome.state, outcome.elapsed_ms);
      return {};
    case PlayConfirmOutcome::Kind::Rejected: return rejected_stream_failure(outcome, stream_uri);
    case PlayConfirmOutcome::Kind::StillTransitioning:
      return hold_after_transitioning_stuck(control_url, stream_uri, metadata, renderer, outcome.elapsed_ms);
    case PlayConfirmOutcome::Kind::Unreachable:
      CORVANE_LOG_WARN(kPlaySequenceTarget, "[SOAP] renderer unreachable during play confirmation ({}ms)", outcome.elapsed_ms);
      return fail(unreachable_confirm_error(outcome.elapsed_ms));
  }
  return fail("device_error: unknown confirmation outcome");
}

Status PlaySequence::rejected_stream_failure(const PlayConfirmOutcome& outcome, const std::string& stream_uri) const {
  CORVANE_LOG_WARN(kPlaySequenceTarget, "[SOAP] renderer rejected stream — state={} after {}ms", outcome.state,
                   outcome.elapsed_ms);
  if (outcome.state == "device_paused_after_play") return fail("device_error: device_paused_after_play");
  if (services_.network_session_transcode_failed(stream_uri)) {
    return fail("device_error: source_transcode_failed — this file couldn't be converted for network playback");
  }
  if (outcome.state == "STOPPED" || outcome.state == "NO_MEDIA_PRESENT") {
    services_.schedule_incident_snapshot(kUnconfirmedTrigger);
  }
  return fail(fmt::format("device_error: renderer rejected stream (state={}). Check stream URL and protocolInfo.",
                          outcome.state));
}

Status PlaySequence::hold_after_transitioning_stuck(const std::string& control_url, const std::string& stream_uri,
                                                    const std::string& metadata, const RendererIdentity& renderer,
                                                    std::uint64_t confirm_elapsed_ms) const {
  const auto remaining = confirm_elapsed_ms >= kBusyHoldCeilingMs ? 0 : kBusyHoldCeilingMs - confirm_elapsed_ms;
  services_.emit_transition_busy_hold(confirm_elapsed_ms, remaining);
  if (remaining == 0) return fail(hold_exhausted_error(confirm_elapsed_ms));
  if (!wait_for_transport_not_transitioning_ms(control_url, remaining)) {
    const auto state = transport_state(control_url);
    if (state && *state == "PLAYING") return confirm_playing_after_hold(control_url, stream_uri, renderer);
    return fail(hold_exhausted_error(kBusyHoldCeilingMs));
  }
  auto state = transport_state(control_url);
  if (!state) return std::move(state).error();
  if (*state == "TRANSITIONING") return fail(hold_exhausted_error(confirm_elapsed_ms + remaining));
  if (*state == "PLAYING") return confirm_playing_after_hold(control_url, stream_uri, renderer);
  return upnp_wedge_recovery(control_url, stream_uri, metadata);
}

Status PlaySequence::confirm_playing_after_hold(const std::string& control_url, const std::string& stream_uri,
                                                const RendererIdentity& renderer) const {
  const auto outcome = services_.poll_transport_after_play(control_url, renderer, stream_uri);
  switch (outcome.kind) {
    case PlayConfirmOutcome::Kind::Confirmed:
      CORVANE_LOG_INFO(kPlaySequenceTarget, "[SOAP] confirmed playing after {} — state={}", kBusyHoldLabel, outcome.state);
      return {};
    case PlayConfirmOutcome::Kind::Rejected: return rejected_stream_failure(outcome, stream_uri);
    case PlayConfirmOutcome::Kind::StillTransitioning: return fail(hold_exhausted_error(kBusyHoldCeilingMs));
    case PlayConfirmOutcome::Kind::Unreachable: return fail(unreachable_confirm_error(outcome.elapsed_ms));
  }
  return fail("device_error: unknown confirmation outcome");
}

Status PlaySequence::upnp_wedge_recovery(const std::string& control_url, const std::string& stream_uri,
                                         const std::string& metadata) const {
  if (auto ready = check_services({{static_cast<bool>(services_.poll_transport_after_play), "poll_transport_after_play"},
                                   {static_cast<bool>(services_.schedule_incident_snapshot),
                                    "schedule_incident_snapshot"}});
      !ready) {
    return ready;
  }
  if (auto settled = wait_for_transport_not_transitioning(control_url); !settled) {
    CORVANE_LOG_WARN(kPlaySequenceTarget, "[SOAP] wedge recovery aborted — device still mid-transition: {}",
                     settled.error().message);
    return fail(fmt::format("device_error: renderer mid-transition — recovery deferred ({})", settled.error().message));
  }
  CORVANE_LOG_WARN(kPlaySequenceTarget,
                   "[SOAP] WiiM wedge recovery — Stop + SetAVTransportURI + Play (TRANSITIONING never reached PLAYING)");
  if (auto stopped = soap_action_retry_transition_busy(control_url, "wedge Stop",
                                                       [](const upnp::AvTransportClient& avt) { return avt.stop(); });
      !stopped) {
    return stopped;
  }
  const auto escaped_metadata = escape_xml(metadata);
  if (auto set = soap_action_retry_transition_busy(control_url, "wedge SetAVTransportURI",
                                                   [&](const upnp::AvTransportClient& avt) {
                                                     return avt.set_av_transport_uri(stream_uri, escaped_metadata);
                                                   });
      !set) {
    return set;
  }
  wait_for_uri_loaded(control_url);
  if (auto played = upnp_play_with_retry(control_url); !played) {
    return fail(fmt::format("wedge Play failed: {}", played.error().message));
  }
  const auto outcome = services_.poll_transport_after_play(control_url, RendererIdentity{}, stream_uri);
  if (outcome.kind == PlayConfirmOutcome::Kind::Confirmed) {
    CORVANE_LOG_INFO(kPlaySequenceTarget, "[SOAP] wedge recovery confirmed playing — state={} ({}ms)", outcome.state,
                     outcome.elapsed_ms);
    return {};
  }
  CORVANE_LOG_WARN(kPlaySequenceTarget, "[SOAP] wedge recovery failed — state={} after retry", outcome.state);
  services_.schedule_incident_snapshot(kUnconfirmedTrigger);
  return fail(fmt::format("device_error: renderer never confirmed PLAYING after wedge recovery (state={})",
                          outcome.state));
}

Status PlaySequence::soap_action_retry_transition_busy(
    const std::string& control_url, std::string_view label,
    const std::function<Result<std::string>(const upnp::AvTransportClient&)>& send) const {
  const auto client = avtransport(control_url);
  for (int attempt = 1;; ++attempt) {
    auto sent = send(client);
    if (sent) return {};
    const auto& failure = sent.error().message;
    if (!names_busy_fault(failure) || attempt >= kBusyRetryAttempts) {
      return fail(fmt::format("{} failed: {}", label, failure));
    }
    CORVANE_LOG_WARN(kPlaySequenceTarget, "[SOAP] transition_retry_after_wait {} attempt {}/{} — waiting for transition clear", label,
                     attempt, kBusyRetryAttempts);
    if (auto settled = wait_for_transport_not_transitioning(control_url); !settled) {
      return fail(fmt::format("{} failed: {}", label, settled.error().message));
    }
  }
}

Status PlaySequence::set_next_av_transport_uri(const std::string& control_url, std::string_view uri,
                                               std::string_view escaped_metadata,
                                               std::string_view renderer_label) const {
  const bool clears = uri.empty();
  const std::string_view kind = clears ? "empty-clear" : "populated";
  const auto queried = transport_state(control_url);
  const auto state = queried ? *queried : fmt::format("unknown ({})", queried.error().message);
  CORVANE_LOG_INFO(kPlaySequenceTarget, "[set_next_uri] SetNext POST kind={} transport_state={} renderer={}", kind, state,
                   renderer_label);
  auto sent = avtransport(control_url).set_next_av_transport_uri(uri, escaped_metadata);
  if (sent) {
    CORVANE_LOG_INFO(kPlaySequenceTarget, "[set_next_uri] SetNextAVTransportURI OK kind={} transport_state={} — {}", kind, state,
                     renderer_label);
    return {};
  }
  const auto& failure = sent.error().message;
  const auto body = soap_error_response_body(failure);
  const auto fields = parse_upnp_fault_fields(body);
  CORVANE_LOG_ERROR(kPlaySequenceTarget,
                    "[set_next_uri] SetNextAVTransportURI FAILED kind={} transport_state={} renderer={} errorCode={} "
                    "errorDescription={}\nfull_fault:\n{}",
                    kind, state, renderer_label, debug_optional(fields.error_code),
                    debug_optional(fields.error_description), log_sanitizer::redact_stream_secrets(body));
  return std::move(sent).error();
}

}  // namespace corvane::soap
