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

// What the renderer's transport says while its start is awaited: the state that ends the start
// when it gave the stream up (STOPPED or NO_MEDIA_PRESENT, past a rejecting renderer's grace)
// or reported an error; nothing while it may still start, or when it did not answer.
std::optional<std::string> transport_gave_up(const play_wire::PlayWire& wire, const WaitConfig& config,
                                             const std::string& control_url, std::uint64_t elapsed) {
  const auto body = wire.avtransport(control_url).get_transport_info();
  if (!body) return std::nullopt;
  if (const auto status = soap::transport_status_from_response(*body); status && *status == kErrorOccurred) {
    return std::string(kErrorOccurred);
  }
  const auto state = soap::transport_state_from_response(*body);
  if (!state || (*state != "STOPPED" && *state != "NO_MEDIA_PRESENT")) return std::nullopt;
  if (config.beacon_name && elapsed < config.grace_ms) return std::nullopt;
  return *state;
}

// The wait for the proof of a start after a PLAYING answer. A renderer that failed to open its
// stream may answer PLAYING at 0:00 for ever, so one PLAYING answer is no proof: a proxied
// stream must have been fetched (a relayed one with its origin answering the proxy), any other
// must move. DSD as stored and a converted stream must move too: a renderer may fetch them and
// still decode nothing.
class StartEvidence {
 public:
  StartEvidence(const play_wire::PlayWire& wire, const proxy::ProxyRuntime& proxy, const WaitConfig& config,
                const std::string& control_url, const std::optional<std::string>& stream_url, std::uint64_t playing_at_ms)
      : wire_(wire), watches_(*proxy.session_watches), config_(config), control_url_(control_url),
        playing_at_(playing_at_ms), deadline_(playing_at_ms + kStartEvidenceWindowMs), elapsed_(playing_at_ms),
        // The transport and the position are asked on the cycles counted from Play, as a
        // renderer's clock starts there; a PLAYING answer from an early look waits for the next.
        next_cycle_((playing_at_ms + kPollCycleMs - 1) / kPollCycleMs * kPollCycleMs) {
    session_ = stream_url ? proxy::session_id_from_stream_url(*stream_url) : std::nullopt;
    if (!session_) return;
    stream_url_ = *stream_url;
    const auto reach = proxy::network_session_reachability(watches_, *session_);
    converted_ = reach.converted;
    by_position_ = reach.carries_dsd_as_stored || reach.converted;
  }

  Outcome run() {
    for (;;) {
      if (auto verdict = look_at_session()) return *verdict;
      if (!failed_state_.empty()) break;
      if (elapsed_ >= next_cycle_) {
        next_cycle_ += kPollCycleMs;
        if (auto verdict = look_at_renderer()) return *verdict;
        if (!failed_state_.empty()) break;
      }
      if (window_over()) break;
      // The fetch watch is ours and costs the renderer nothing, so it is looked at often.
      const std::uint64_t step = session_ && !by_position_ ? kFetchCheckMs : next_cycle_ - elapsed_;
      if (!wire_.pause(std::chrono::milliseconds(step))) break;
      elapsed_ += step;
    }
    return reject();
  }

 private:
  // What the proxy saw of the session: a failed origin or conversion ends the wait, and a
  // stream proven by its fetch is proven once fetched.
  std::optional<Outcome> look_at_session() {
    if (!session_) return std::nullopt;
    const auto reach = proxy::network_session_reachability(watches_, *session_);
    fetched_ = reach.fetched;
    // A relayed stream is fetched from the proxy at once and may still never play: it plays
    // once its origin has answered the proxy, and cannot once the origin failed.
    const auto origin = proxy::origin_fetch_of(watches_, *session_);
    if (origin && origin->state == proxy::OriginFetch::State::Failed) {
      failed_state_ = kPlayingOriginFailed;
      return std::nullopt;
    }
    // A fetch the proxy answered with its failed conversion brought the renderer nothing to play.
    if (proxy::network_session_transcode_failed_for_stream_url(watches_, stream_url_)) {
      failed_state_ = kPlayingTranscodeFailed;
      return std::nullopt;
    }
    origin_pending_ = origin && origin->state == proxy::OriginFetch::State::Pending;
    if (!by_position_ && fetched_ && !origin_pending_) return Outcome{Kind::Confirmed, "PLAYING", elapsed_};
    if (converted_ && reach.data_delivered && !data_at_) data_at_ = elapsed_;
    return std::nullopt;
  }

  // One cycle's questions to the renderer: has it given the stream up, has its position moved.
  std::optional<Outcome> look_at_renderer() {
    if (auto gave_up = transport_gave_up(wire_, config_, control_url_, elapsed_)) {
      failed_state_ = std::move(*gave_up);
      return std::nullopt;
    }
    if (!by_position_ || (converted_ && !data_at_)) return std::nullopt;
    const auto position = wire_.position_info(control_url_);
    if (!position) {
      if (first_position_) return std::nullopt;
      CORVANE_LOG_WARN(kTarget, "[SOAP] play_confirm position unreadable ({}) \u2014 PLAYING taken as started",
                       position.error().message);
      return Outcome{Kind::Confirmed, "PLAYING", elapsed_};
    }
    if (first_position_ && position->rel_time_ms > *first_position_) return Outcome{Kind::Confirmed, "PLAYING", elapsed_};
    if (!first_position_) first_position_ = position->rel_time_ms;
    return std::nullopt;
  }

  bool window_over() {
    if (converted_) {
      // A converted body may reach the renderer only once the proxy has converted it whole: that
      // wait is bounded by the budget's ceiling, and the position gets its window from then on.
      if (!fetched_ && elapsed_ >= deadline_) return fail_as(kPlayingNeverFetched);
      const bool moved_in_time = data_at_ ? elapsed_ < *data_at_ + kStartEvidenceWindowMs : elapsed_ < kBudgetCeilingMs;
      return !moved_in_time && fail_as(kPlayingPositionStill);
    }
    if (by_position_) return elapsed_ >= deadline_ && fail_as(kPlayingPositionStill);
    // The proxy gives the origin its own time to answer; the verdict is worth that wait.
    return elapsed_ >= deadline_ && !(origin_pending_ && elapsed_ < deadline_ + kOriginVerdictGraceMs) &&
           fail_as(kPlayingNeverFetched);
  }

  bool fail_as(std::string_view state) {
    failed_state_ = state;
    return true;
  }

  Outcome reject() {
    if (failed_state_.empty()) failed_state_ = session_ && !by_position_ ? kPlayingNeverFetched : kPlayingPositionStill;
    CORVANE_LOG_WARN(kTarget, "[SOAP] play_confirm no start evidence {}ms after PLAYING: {}", elapsed_ - playing_at_,
                     failed_state_);
    // Left PLAYING, the renderer would pass the next rung's Play by as already playing.
    const bool stopped = failed_state_ == "STOPPED" || failed_state_ == "NO_MEDIA_PRESENT";
    if (!stopped && !wire_.cancelled()) {
      if (auto stop = wire_.avtransport(control_url_).stop(); !stop) {
        CORVANE_LOG_WARN(kTarget, "[SOAP] play_confirm Stop after no start evidence failed: {}", stop.error().message);
      }
    }
    return {Kind::Rejected, failed_state_, elapsed_};
  }

  const play_wire::PlayWire& wire_;
  const proxy::NetworkSessionWatches& watches_;
  const WaitConfig& config_;
  const std::string& control_url_;
  const std::uint64_t playing_at_;
  const std::uint64_t deadline_;
  std::uint64_t elapsed_;
  std::uint64_t next_cycle_;
  std::optional<std::string> session_;
  std::string stream_url_;
  bool by_position_ = true;
  bool converted_ = false;
  bool fetched_ = false;
  bool origin_pending_ = false;
  std::optional<std::uint64_t> first_position_;
  // When a converted body was first seen going out.
  std::optional<std::uint64_t> data_at_;
  std::string failed_state_;
};

// The outcome of a phase, a PLAYING one only with the evidence above; the samples record it.
Outcome with_start_evidence(const play_wire::PlayWire& wire, const proxy::ProxyRuntime& proxy, const WaitConfig& config,
                            const std::string& control_url,
                            const std::optional<std::string>& stream_url, const Outcome& phase,
                            std::vector<Sample>& samples) {
  if (phase.kind != Kind::Confirmed) return phase;
  Outcome judged = StartEvidence(wire, proxy, config, control_url, stream_url, phase.elapsed_ms).run();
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
      wire, proxy, config, control_url, stream_url, Phase{wire, proxy, config, control_url, renderer.name, stream_url, samples}.run(),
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
      wire, proxy, config, control_url, stream_url, Phase{wire, proxy, config, control_url, renderer.name, stream_url, samples}.run(),
      samples);
  if (second.kind == Kind::Confirmed) {
    emit_state_sequence(renderer.name, samples, "playing_after_retry");
    return second;
  }
  emit_state_sequence(renderer.name, samples, "paused_play_retry_failed");
  return {Kind::Rejected, "device_paused_after_play", last_elapsed()};
}

}  // namespace corvane::play_confirm_wait
