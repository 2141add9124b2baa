#include "playback/play_confirm_wait.hpp"

#include <nlohmann/json.hpp>

#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "proxy/listener.hpp"
#include "proxy/streams.hpp"
#include "playback/stop_play_class.hpp"
#include "playback/transition_busy_hold.hpp"
#include "diagnostics/build_info.hpp"

namespace corvane::play_confirm_wait {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::soap";
using Kind = Outcome::Kind;

Outcome from_class(const soap::ConfirmClass& judged) {
  switch (judged.kind) {
    case soap::ConfirmClass::Kind::Playing: return {Kind::Confirmed, "PLAYING", judged.elapsed_ms};
    case soap::ConfirmClass::Kind::StillTransitioning:
      return {Kind::StillTransitioning, "TRANSITIONING", judged.elapsed_ms};
    case soap::ConfirmClass::Kind::Other: return {Kind::Rejected, judged.state, judged.elapsed_ms};
  }
  return {Kind::Rejected, judged.state, judged.elapsed_ms};
}

void emit_wait_beacon(std::string_view renderer, std::string_view state, std::uint64_t elapsed_ms, bool settled) {
  pre_set_stop::emit_wait_beacon(renderer, kStreamRejectedWaitName, state, elapsed_ms, settled, kGraceMs);
}

void emit_state_sequence(std::string_view renderer, const std::vector<Sample>& samples, std::string_view label) {
  nlohmann::json states = nlohmann::json::array();
  for (const auto& sample : samples) {
    states.push_back(nlohmann::json{{"elapsed_ms", sample.elapsed_ms}, {"state", sample.state}});
  }
  CORVANE_LOG_INFO(kTarget, "[SOAP] play_confirm_state_sequence renderer={} outcome={} samples={}", renderer, label,
                   states.dump());
  diagnostic_log::log("info", "transport", "play_confirm_state_sequence",
                      nlohmann::json{{"ctx", build_info::fleet_beacon_context()},
                                     {"outcome", label},
                                     {"renderer", renderer},
                                     {"states", states}});
}

// The pause before the next poll of a phase that began `since_phase_ms` ago: up to each early
// look, then on to the first full cycle and from there in whole cycles.
std::uint64_t confirm_poll_step(std::uint64_t since_phase_ms) {
  for (const std::uint64_t mark : kEarlyPollsMs) {
    if (since_phase_ms < mark) return mark - since_phase_ms;
  }
  if (since_phase_ms < kPollCycleMs) return kPollCycleMs - since_phase_ms;
  return kPollCycleMs;
}

struct Phase {
  const play_wire::PlayWire& wire;
  const proxy::ProxyRuntime& proxy;
  const WaitConfig& config;
  const std::string& control_url;
  std::string_view renderer;
  const std::optional<std::string>& stream_url;
  std::vector<Sample>& samples;
  // Polls of the phase that got no answer.
  std::uint64_t failed_polls = 0;

  Outcome run() {
    const std::size_t start_index = samples.size();
    std::uint64_t elapsed = samples.empty() ? 0 : samples.back().elapsed_ms;
    bool beacon_sent = false;
    bool extension_logged = false;
    const bool rejected_mode = config.beacon_name.has_value();
    std::uint64_t since_phase = 0;
    for (;;) {
      const std::uint64_t step = confirm_poll_step(since_phase);
      if (!wire.pause(std::chrono::milliseconds(step))) break;
      elapsed += step;
      since_phase += step;
      // Most renderers play within a few ms of Play, so the early looks spare them a whole cycle;
      // anything but PLAYING there is left for the first full cycle to judge, as a renderer may
      // still answer STOPPED just after Play.
      const bool early = since_phase < kPollCycleMs;
      auto state = wire.transport_state(control_url);
      if (!state) {
        ++failed_polls;
        CORVANE_LOG_WARN(kTarget, "[SOAP] GetTransportInfo at {}ms failed: {}", elapsed, state.error().message);
        if (wire.cancelled()) break;
        if (!early && play_confirm_should_stop_waiting(proxy, elapsed, stream_url, extension_logged)) break;
        continue;
      }
      CORVANE_LOG_DEBUG(kTarget, "[SOAP] GetTransportInfo at {}ms: {}", elapsed, *state);
      if (early && *state != "PLAYING") continue;
      samples.push_back({elapsed, *state});
      if (*state == "PLAYING") {
        if (rejected_mode && !beacon_sent) emit_wait_beacon(renderer, *state, elapsed, true);
        return {Kind::Confirmed, "PLAYING", elapsed};
      }
      if (*state == "TRANSITIONING") {
        if (rejected_mode && !beacon_sent) {
          emit_wait_beacon(renderer, *state, elapsed, true);
          beacon_sent = true;
        }
        if (play_confirm_should_stop_waiting(proxy, elapsed, stream_url, extension_logged)) break;
        continue;
      }
      if (*state == "PAUSED_PLAYBACK") {
        if (play_confirm_should_stop_waiting(proxy, elapsed, stream_url, extension_logged)) break;
        continue;
      }
      if (!rejected_mode) break;
      if ((*state == "STOPPED" || *state == "NO_MEDIA_PRESENT") && elapsed < config.grace_ms) continue;
      if (!beacon_sent) emit_wait_beacon(renderer, *state, elapsed, false);
      break;
    }
    const std::span<const Sample> phase_samples(samples.data() + start_index, samples.size() - start_index);
    if (phase_samples.empty() && failed_polls > 0) return {Kind::Unreachable, "UNREACHABLE", elapsed};
    return classify_wait_samples(config, phase_samples);
  }
};

// A renderer that failed to open its stream may answer PLAYING at 0:00 for ever, so one
// PLAYING answer is no proof: a proxied stream must have been fetched (a relayed one with its
// origin answering the proxy), any other must move. DSD
// as stored must move too: a renderer that lists it may fetch it and still decode nothing.
Outcome await_start_evidence(const play_wire::PlayWire& wire, const proxy::ProxyRuntime& proxy,
                             const std::string& control_url,
                             const std::optional<std::string>& stream_url, std::uint64_t playing_at_ms) {
  auto session = stream_url ? proxy::session_id_from_stream_url(*stream_url) : std::nullopt;
  if (session && proxy::network_session_reachability(*proxy.session_watches, *session).carries_dsd_as_stored) session.reset();
  const std::uint64_t deadline = playing_at_ms + kStartEvidenceWindowMs;
  std::uint64_t elapsed = playing_at_ms;
  std::optional<std::uint64_t> first_position;
  // A PLAYING answer from an early look has its position first read on the next cycle: a read
  // that soon after Play only costs a request, the proof comes from a later read anyway.
  const std::uint64_t to_cycle = elapsed % kPollCycleMs == 0 ? 0 : kPollCycleMs - elapsed % kPollCycleMs;
  const bool reached_cycle = session || to_cycle == 0 || wire.pause(std::chrono::milliseconds(to_cycle));
  if (!session && reached_cycle) {
    elapsed += to_cycle;
    auto position = wire.position_info(control_url);
    if (!position) {
      CORVANE_LOG_WARN(kTarget, "[SOAP] play_confirm position unreadable ({}) \u2014 PLAYING taken as started",
                       position.error().message);
      return {Kind::Confirmed, "PLAYING", elapsed};
    }
    first_position = position->rel_time_ms;
  }
  bool origin_failed = false;
  bool transcode_failed = false;
  while (reached_cycle) {
    if (session) {
      // A relayed stream is fetched from the proxy at once and may still never play: it plays
      // once its origin has answered the proxy, and cannot once the origin failed. A fetch the
      // proxy answered with its failed conversion brought the renderer nothing to play.
      const bool fetched = proxy::network_session_reachability(*proxy.session_watches, *session).fetched;
      const auto origin = proxy::origin_fetch_of(*proxy.session_watches, *session);
      if (origin && origin->state == proxy::OriginFetch::State::Failed) {
        origin_failed = true;
        break;
      }
      if (proxy::network_session_transcode_failed_for_stream_url(*proxy.session_watches, *stream_url)) {
        transcode_failed = true;
        break;
      }
      const bool origin_pending = origin && origin->state == proxy::OriginFetch::State::Pending;
      if (fetched && !origin_pending) return {Kind::Confirmed, "PLAYING", elapsed};
      // The proxy gives the origin its own time to answer; the verdict is worth that wait.
      if (elapsed >= deadline && !(origin_pending && elapsed < deadline + kOriginVerdictGraceMs)) break;
    } else if (elapsed >= deadline) {
      break;
    }
    // The fetch watch is ours and costs the renderer nothing, so it is looked at often; the
    // position is asked for on the cycles counted from Play, as a renderer's clock starts there.
    const std::uint64_t step = session ? kFetchCheckMs : kPollCycleMs - elapsed % kPollCycleMs;
    if (!wire.pause(std::chrono::milliseconds(step))) break;
    elapsed += step;
    if (session) continue;
    if (auto position = wire.position_info(control_url); position && position->rel_time_ms > *first_position) {
      return {Kind::Confirmed, "PLAYING", elapsed};
    }
  }
  const std::string_view state = origin_failed      ? kPlayingOriginFailed
                                 : transcode_failed ? kPlayingTranscodeFailed
                                 : session          ? kPlayingNeverFetched
                                                    : kPlayingPositionStill;
  CORVANE_LOG_WARN(kTarget, "[SOAP] play_confirm no start evidence {}ms after PLAYING: {}", elapsed - playing_at_ms, state);
  // Left PLAYING, the renderer would pass the next rung's Play by as already playing.
  if (!wire.cancelled()) {
    if (auto stopped = wire.avtransport(control_url).stop(); !stopped) {
      CORVANE_LOG_WARN(kTarget, "[SOAP] play_confirm Stop after no start evidence failed: {}", stopped.error().message);
    }
  }
  return {Kind::Rejected, std::string(state), elapsed};
}

// The outcome of a phase, a PLAYING one only with the evidence above; the samples record it.
Outcome with_start_evidence(const play_wire::PlayWire& wire, const proxy::ProxyRuntime& proxy,
                            const std::string& control_url,
                            const std::optional<std::string>& stream_url, const Outcome& phase,
                            std::vector<Sample>& samples) {
  if (phase.kind != Kind::Confirmed) return phase;
  Outcome judged = await_start_evidence(wire, proxy, control_url, stream_url, phase.elapsed_ms);
  if (judged.kind != Kind::Confirmed) samples.push_back({judged.elapsed_ms, judged.state});
  return judged;
}

}  // namespace

Outcome classify_wait_samples(const WaitConfig& config, std::span<const Sample> samples) {
  if (samples.empty()) return from_class(soap::classify_play_confirm_states({}));
  for (const auto& sample : samples) {
    if (sample.state == "PLAYING") return {Kind::Confirmed, "PLAYING", sample.elapsed_ms};
    if (sample.state == "TRANSITIONING" || sample.state == "PAUSED_PLAYBACK") continue;
    if (config.beacon_name && (sample.state == "STOPPED" || sample.state == "NO_MEDIA_PRESENT") &&
        sample.elapsed_ms < config.grace_ms) {
      continue;
    }
    return {Kind::Rejected, sample.state, sample.elapsed_ms};
  }
  return from_class(soap::classify_play_confirm_states(std::vector<Sample>(samples.begin(), samples.end())));
}

bool play_confirm_should_stop_waiting(const proxy::ProxyRuntime& proxy, std::uint64_t elapsed_ms,
                                      const std::optional<std::string>& stream_url, bool& extension_logged) {
  if (!stream_url) return elapsed_ms >= kBudgetFloorMs;
  const auto session = proxy::session_id_from_stream_url(*stream_url);
  if (!session) return elapsed_ms >= kBudgetFloorMs;
  const auto reach = proxy::network_session_reachability(*proxy.session_watches, *session);
  const std::uint64_t bytes_served = proxy::proxy_fetch_telemetry::peek_session_bytes_served(*proxy.fetch_telemetry, *session);
  if (elapsed_ms < kBudgetFloorMs) return false;
  if (elapsed_ms >= kBudgetCeilingMs) return true;
  if (!reach.device_reached_us && !reach.fetched) return true;
  if (!extension_logged) {
    extension_logged = true;
    CORVANE_LOG_INFO(kTarget, "[SOAP] transitioning_extended bytes_served={} elapsed_ms={}", bytes_served, elapsed_ms);
    diagnostic_log::log("warn", "transport", "transitioning_extended",
                        nlohmann::json{{"bytes_served", bytes_served},
                                       {"ceiling_ms", kBudgetCeilingMs},
                                       {"ctx", build_info::fleet_beacon_context()},
                                       {"elapsed_ms", elapsed_ms}});
  }
  return false;
}

soap::PlaySequence play_sequence_on(const play_wire::PlayWire& wire, playback::PlayDiagnostics* listener,
                                    const proxy::ProxyRuntime& proxy) {
  auto services = wire.sequence_services();
  services.emit_transition_busy_hold = transition_busy_hold::emit_transition_busy_hold;
  services.poll_transport_after_play = [wire, listener, &proxy](const std::string& control_url,
                                                         const soap::RendererIdentity& renderer,
                                                         const std::string& stream_uri) {
    return poll_transport_after_play(wire, listener, proxy, control_url, renderer,
                                                        stream_uri.empty() ? std::nullopt
                                                                           : std::optional<std::string>(stream_uri));
  };
  // Without play diagnostics no transcode failure is known and no snapshot is taken.
  services.network_session_transcode_failed = [listener, &proxy](const std::string& stream_uri) {
    return listener != nullptr && listener->network_session_transcode_failed(*proxy.session_watches, stream_uri);
  };
  services.schedule_incident_snapshot = [listener](std::string_view trigger) {
    if (listener != nullptr) listener->schedule_incident_snapshot(trigger);
  };
  return soap::PlaySequence(std::move(services));
}

Outcome poll_transport_after_play(const play_wire::PlayWire& wire, playback::PlayDiagnostics* listener,
                                  const proxy::ProxyRuntime& proxy, const std::string& control_url,
                                  const soap::RendererIdentity& renderer,
                                  const std::optional<std::string>& stream_url) {
  WaitConfig config;
  if (renderer.profile.has(device_profile::DeviceFlag::rejects_streams)) {
    config.beacon_name = std::string(kStreamRejectedWaitName);
  }
  std::vector<Sample> samples;
  const Outcome first = with_start_evidence(
      wire, proxy, control_url, stream_url, Phase{wire, proxy, config, control_url, renderer.name, stream_url, samples}.run(),
      samples);
  switch (first.kind) {
    case Kind::Confirmed: emit_state_sequence(renderer.name, samples, "playing"); return first;
    case Kind::StillTransitioning: emit_state_sequence(renderer.name, samples, "transitioning_stuck"); return first;
    case Kind::Unreachable: emit_state_sequence(renderer.name, samples, "unreachable"); return first;
    case Kind::Rejected: break;
  }
  const bool ever_played =
      std::any_of(samples.begin(), samples.end(), [](const Sample& s) { return s.state == "PLAYING"; });
  if (ever_played || samples.empty() || samples.back().state != "PAUSED_PLAYBACK") {
    emit_state_sequence(renderer.name, samples, "rejected:" + first.state);
    return first;
  }
  CORVANE_LOG_INFO(kTarget, "[SOAP] play_confirm paused after Play \u2014 re-issuing Play once for {}", renderer.name);
  const auto last_elapsed = [&] { return samples.empty() ? std::uint64_t{0} : samples.back().elapsed_ms; };
  if (auto played = play_sequence_on(wire, listener, proxy).upnp_play_with_retry(control_url); !played) {
    emit_state_sequence(renderer.name, samples, "paused_play_retry_failed");
    return {Kind::Rejected, "device_paused_after_play", last_elapsed()};
  }
  const Outcome second = with_start_evidence(
      wire, proxy, control_url, stream_url, Phase{wire, proxy, config, control_url, renderer.name, stream_url, samples}.run(),
      samples);
  if (second.kind == Kind::Confirmed) {
    emit_state_sequence(renderer.name, samples, "playing_after_retry");
    return second;
  }
  emit_state_sequence(renderer.name, samples, "paused_play_retry_failed");
  return {Kind::Rejected, "device_paused_after_play", last_elapsed()};
}

}  // namespace corvane::play_confirm_wait
