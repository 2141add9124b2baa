#include "playback/play_attempts.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "playback/boundary_machine.hpp"
#include "common/thread_name.hpp"
#include "logging/logging.hpp"
#include "playback/origin_failure.hpp"
#include "playback/play_reports.hpp"
#include "playback/playback_stream_rejected.hpp"
#include "playback/playback_upnp_didl.hpp"
#include "playback/strategy_execution.hpp"
#include "playback/strategy_ladder.hpp"
#include "playback/stream_urls.hpp"
#include "playback/transport.hpp"
#include "playback/transport_state_lock.hpp"
#include "proxy/listener.hpp"
#include "proxy/port_state.hpp"
#include "proxy/streams.hpp"
#include "renderers/capabilities/linkplay_aac.hpp"
#include "renderers/upnp/avtransport_url.hpp"
#include "state/app_state.hpp"
#include "state/app_state_lock.hpp"
#include "state/device_settings_types.hpp"
#include "playback/playback_runtime.hpp"
#include "upnp/soap/parsing.hpp"
#include "model/renderer_profile.hpp"

namespace corvane::playback_strategy {
namespace {

constexpr std::string_view kPlayAttemptsTarget = "corvane_connector_core::playback";
constexpr std::chrono::milliseconds kProxyReadyLimit{10000};
constexpr std::size_t kTransientRetries = 2;

using Clock = std::chrono::steady_clock;

// One attempt's delivery on a thread of its own, so that the ladder can watch its time and
// cancel it. The delivery holds only shared copies; a stopped attempt that outlives its
// grace finishes on its own and its result is dropped.
class RunningAttempt {
 public:
  using Work = std::function<Result<RungDelivery>(const play_wire::PlayWire&)>;

  RunningAttempt(const play_wire::PlayWire& wire, Work work)
      : shared_(std::make_shared<Shared>()), link_(wire.cancellation) {
    thread_ = std::thread([shared = shared_, attempt_wire = wire.under(link_.token()), work = std::move(work)] {
      thread_name::set_current("play-attempt");
      Result<RungDelivery> result = fail("attempt did not run");
      try {
        result = work(attempt_wire);
      } catch (const std::exception& error) {
        result = fail(fmt::format("attempt failed: {}", error.what()));
      }
      {
        std::lock_guard lock(shared->mutex);
        shared->result.emplace(std::move(result));
      }
      shared->finished.notify_all();
    });
  }

  ~RunningAttempt() {
    if (!thread_.joinable()) return;
    if (finished()) {
      thread_.join();
    } else {
      link_.token()->cancel();
      thread_.detach();
    }
  }

  RunningAttempt(const RunningAttempt&) = delete;
  RunningAttempt& operator=(const RunningAttempt&) = delete;

  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(shared_->mutex);
    return shared_->finished.wait_for(lock, limit, [&] { return shared_->result.has_value(); });
  }

  bool finished() {
    std::lock_guard lock(shared_->mutex);
    return shared_->result.has_value();
  }

  Result<RungDelivery> take() {
    std::lock_guard lock(shared_->mutex);
    return std::move(*shared_->result);
  }

  // Cancels every request and wait of the delivery and waits for it to stop, so that nothing
  // of it reaches the renderer after the next rung has begun.
  void stop(std::chrono::milliseconds grace) {
    link_.token()->cancel();
    if (wait_for(grace)) {
      thread_.join();
    } else {
      CORVANE_LOG_WARN(kPlayAttemptsTarget, "[retry] cancelled attempt still running after {}ms \u2014 going on without it",
                       grace.count());
    }
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable finished;
    std::optional<Result<RungDelivery>> result;  // guarded by mutex
  };
  std::shared_ptr<Shared> shared_;
  play_wire::LinkedCancellation link_;
  std::thread thread_;
};

std::string optional_text(const std::optional<std::string>& value) {
  return value ? fmt::format("Some(\"{}\")", *value) : std::string("None");
}

std::string optional_number(const std::optional<std::uint64_t>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

struct Evidence {
  std::optional<std::string> state;
  std::optional<std::uint64_t> rel_time_ms;
};

Evidence collect_strategy_playback_evidence(const play_wire::PlayWire& wire, const std::string& control_url) {
  Evidence evidence;
  if (control_url.empty()) return evidence;
  if (auto state = wire.transport_state(control_url)) evidence.state = *state;
  if (auto position = wire.position_info(control_url)) evidence.rel_time_ms = position->rel_time_ms;
  return evidence;
}

Result<RungDelivery> execute_strategy_with_evidence_timeout(const PlayRun& run, PlaybackStrategy strategy,
                                                            const renderer::Renderer& renderer, const TrackParams& track,
                                                            const ResolvedUrls& resolved,
                                                            const PlayDeliveryContext& context,
                                                            const SharedState& state) {
  RunningAttempt attempt(run.wire, [strategy, renderer, track, resolved, context, state](const play_wire::PlayWire& wire) {
    return execute_strategy(wire, strategy, renderer, track, resolved, context, *state);
  });
  const auto started = Clock::now();
  std::optional<std::uint64_t> remembered_rel_time;
  const auto timed_out = [&](std::chrono::milliseconds limit) {
    attempt.stop(run.limits.stop_grace);
    return Result<RungDelivery>(fail(fmt::format("Strategy timed out after {} seconds", limit.count() / 1000)));
  };
  for (;;) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    const auto slice = elapsed < run.limits.budget ? run.limits.budget - elapsed : run.limits.slice_after_budget;
    if (attempt.wait_for(slice)) return attempt.take();
    if (run.wire.cancelled()) return timed_out(run.limits.budget);
    if (elapsed >= run.limits.evidence_ceiling) return timed_out(run.limits.evidence_ceiling);
    if (elapsed < run.limits.budget) continue;
    const Evidence evidence = collect_strategy_playback_evidence(run.wire, renderer.control_url);
    const bool progressing = evidence.state == "TRANSITIONING" || evidence.state == "PLAYING" ||
                             (remembered_rel_time && evidence.rel_time_ms && *evidence.rel_time_ms > *remembered_rel_time);
    if (!progressing) return timed_out(run.limits.budget);
    CORVANE_LOG_INFO(kPlayAttemptsTarget, "[retry] strategy_timeout_evidence_extended renderer='{}' state={} rel_time_ms={}",
                     renderer.name, optional_text(evidence.state), optional_number(evidence.rel_time_ms));
    if (evidence.rel_time_ms) remembered_rel_time = evidence.rel_time_ms;
  }
}

std::string join_names(const std::vector<PlaybackStrategy>& tried) {
  std::string joined;
  for (const auto strategy : tried) {
    if (!joined.empty()) joined += ",";
    joined += strategy_name(strategy);
  }
  return joined;
}

void report_exhausted(const SharedState& state, std::string_view renderer_id, const std::vector<PlaybackStrategy>& tried,
                      const std::string& last_error, playback::FieldReports* reports) {
  if (reports == nullptr) return;
  std::optional<renderer::Renderer> record;
  {
    auto locked = state->lock();
    if (!locked) return;
    const auto found = (*locked)->renderers.find(std::string(renderer_id));
    if (found == (*locked)->renderers.end()) return;
    record = found->second;
  }
  reports->send_field_report(
      state, *record, false, fmt::format("all_strategies_exhausted({}): {}", join_names(tried), last_error));
}

// The rung that played is recorded on the renderer: the URL and the escaped metadata it sent
// (a later URI re-set sends them again) and, unless `remember_strategy` is false, the
// strategy, also in the renderer's device settings file.
void record_success(const SharedState& state, std::string_view renderer_id, const renderer::Renderer& renderer,
                    PlaybackStrategy strategy, const RungDelivery& delivery, const PlayRun& run,
                    bool remember_strategy) {
  const std::string json_text = strategy_to_json_text(strategy);
  {
    auto guard = commands::lock_state_for_transport(*state);
    if (!guard) {
      CORVANE_LOG_WARN(kPlayAttemptsTarget, "[retry] could not record strategy {} for '{}': {}", strategy_name(strategy),
                       renderer.name, guard.error().message);
      return;
    }
    if (!run.is_current()) return;
    auto& inner = **guard;
    if (const auto found = inner.renderers.find(std::string(renderer_id)); found != inner.renderers.end()) {
      if (remember_strategy) found->second.last_successful_strategy = json_text;
      if (!delivery.action.suppressed) {
        found->second.last_uri = delivery.uri;
        found->second.last_uri_metadata = transport::xml_escape(delivery.metadata);
      }
    }
  }
  if (!remember_strategy) return;
  if (auto persisted = state::persist_renderer_strategy(*state, renderer_id, json_text); !persisted) {
    CORVANE_LOG_WARN(kPlayAttemptsTarget, "[retry] failed to persist strategy {} for '{}': {}", strategy_name(strategy),
                     renderer.name, persisted.error().message);
  }
}

}  // namespace

Result<std::string> attempt_play_with_retry(const SharedState& state, std::string_view renderer_id,
                                            const TrackParams& track, const PlayRun& run) {
  const bool took_boot_retry = playback::runtime_of(*state).boot_play_proxy_retry_armed.exchange(false);
  auto first = attempt_play_with_retry_inner(state, renderer_id, track, run);
  if (first) return first;
  const std::string& error = first.error().message;
  if (!took_boot_retry || run.wire.cancelled() ||
      (error.find("Proxy not started") == std::string::npos && error.find("Strategy timed out") == std::string::npos)) {
    return first;
  }
  CORVANE_LOG_INFO(kPlayAttemptsTarget, "[retry] boot/wake proxy readiness retry after: {}", error);
  std::optional<renderer::Renderer> record;
  {
    auto locked = state->lock();
    if (!locked) return locked.error();
    const auto found = (*locked)->renderers.find(std::string(renderer_id));
    if (found == (*locked)->renderers.end()) return fail(fmt::format("Renderer {} not found", renderer_id));
    record = found->second;
  }
  const bool needs_proxy =
      track.uri.starts_with("https://") &&
      transport::renderer_needs_http_proxy(renderer::device_profile_of(*record)).needed;
  if (needs_proxy) {
    if (auto ready = proxy::ensure_proxy_ready_for_playback(*state, kProxyReadyLimit); !ready) {
      return std::move(ready).error();
    }
  } else {
    (void)proxy::await_proxy_ready(*proxy::runtime_of(*state).bound_port, kProxyReadyLimit);
  }
  if (!run.wire.pause(std::chrono::milliseconds(300))) return first;
  return attempt_play_with_retry_inner(state, renderer_id, track, run);
}

std::optional<PlaybackStrategy> winning_strategy(std::string_view success) {
  return strategy_from_json_text(fmt::format("\"{}\"", success.substr(0, success.find(':'))));
}

Result<std::string> attempt_play_with_retry_inner(const SharedState& state, std::string_view renderer_id,
                                                  const TrackParams& track, const PlayRun& run) {
  renderer::Renderer renderer;
  std::uint16_t state_port = 0;
  {
    auto locked = state->lock();
    if (!locked) return locked.error();
    const auto found = (*locked)->renderers.find(std::string(renderer_id));
    if (found == (*locked)->renderers.end()) return fail(fmt::format("Renderer {} not found", renderer_id));
    renderer = found->second;
    state::device_settings_types::apply_device_settings(renderer, (*locked)->device_settings);
    state_port = (*locked)->proxy_port;
  }
  const bool https_needs_proxy =
      track.uri.starts_with("https://") &&
      transport::renderer_needs_http_proxy(renderer::device_profile_of(renderer)).needed;
  if (https_needs_proxy) {
    if (auto ready = proxy::ensure_proxy_ready_for_playback(*state, kProxyReadyLimit); !ready) {
      return std::move(ready).error();
    }
  }
  const std::uint16_t port = proxy::effective_proxy_port(*proxy::runtime_of(*state).bound_port, state_port);
  const PlayDeliveryContext context = play_delivery_context(*state, renderer_id);
  std::optional<PlaybackStrategy> preferred;
  if (renderer.last_successful_strategy) preferred = strategy_from_json_text(*renderer.last_successful_strategy);
  std::vector<PlaybackStrategy> chain =
      retry_chain(playback::runtime_of(*state).openhome_501_counts, renderer, preferred, https_needs_proxy);
  const auto profile = renderer::device_profile_of(renderer);
  if (profile.has(device_profile::DeviceFlag::wants_linkplay_aac_transcode)) {
    linkplay_aac::ensure_lpcm_reachable(chain, PlaybackStrategy::LpcmWavProxied,
                                        linkplay_aac::is_aac_m4a_path(track.uri));
  }
  if (chain.empty()) return fail(fmt::format("No playback strategies available for '{}'", renderer.name));
  auto resolved = resolve_urls(renderer, track, *state, port, true);
  if (!resolved) return std::move(resolved).error();
  fit_chain_to_track(chain, resolved->proxied_url.has_value());
  const std::size_t limit =
      profile.has(device_profile::DeviceFlag::rejects_streams) ? chain.size()
          : std::min(chain.size(), run.limits.max_attempts);

  const auto ladder_started = Clock::now();
  const auto chain_expired = [&] { return Clock::now() - ladder_started > run.limits.chain_limit; };
  std::string last_error;
  std::vector<PlaybackStrategy> tried;
  bool transient_full_metadata_failure = false;
  bool hard_full_metadata_failure = false;
  std::size_t attempts = 0;
  for (std::size_t index = 0; index < chain.size(); ++index) {
    if (run.wire.cancelled()) break;
    if (attempts >= limit) {
      CORVANE_LOG_WARN(kPlayAttemptsTarget, "[retry] max attempts ({}) reached for '{}'", limit, renderer.name);
      break;
    }
    if (chain_expired()) {
      CORVANE_LOG_WARN(kPlayAttemptsTarget, "[retry] chain timeout for '{}'", renderer.name);
      break;
    }
    const PlaybackStrategy strategy = chain[index];
    tried.push_back(strategy);
    std::size_t transient_retry = 0;
    while (attempts < limit && !chain_expired() && !run.wire.cancelled()) {
      ++attempts;
      CORVANE_LOG_INFO(kPlayAttemptsTarget, "[retry] attempt {}/{} for '{}': strategy={} transient_retry={}", attempts, limit,
                       renderer.name, strategy_name(strategy), transient_retry);
      auto outcome =
          execute_strategy_with_evidence_timeout(run, strategy, renderer, track, *resolved, context, state);
      lpcm_rung_beacon::note_lpcm_strategy_result(
          strategy, renderer_id, renderer,
          outcome ? std::nullopt : std::optional<std::string>(outcome.error().message));
      if (outcome) {
        const std::string suffix = outcome->action.suppressed
                                       ? fmt::format(":set_uri_suppressed={}", outcome->action.reason)
                                       : std::string();
        CORVANE_LOG_INFO(kPlayAttemptsTarget, "[retry] strategy {} SUCCEEDED for '{}' (attempt {}){}", strategy_name(strategy),
                         renderer.name, attempts, suffix);
        const bool reduced = strategy == PlaybackStrategy::SimpleMetadataProxied ||
                             strategy == PlaybackStrategy::BareUriProxied;
        const bool remember = !(transient_full_metadata_failure && !hard_full_metadata_failure && reduced);
        if (!remember) {
          CORVANE_LOG_INFO(kPlayAttemptsTarget, "[retry] not persisting {} for '{}' \u2014 full-metadata failed transient-only earlier",
                           strategy_name(strategy), renderer.name);
        }
        record_success(state, renderer_id, renderer, strategy, *outcome, run, remember);
        return fmt::format("{}:{}{}", strategy_name(strategy), attempts, suffix);
      }
      last_error = outcome.error().message;
      CORVANE_LOG_WARN(kPlayAttemptsTarget, "[retry] strategy {} FAILED for '{}': {}", strategy_name(strategy), renderer.name,
                       last_error);
      if (resolved->proxied_url && strategy != PlaybackStrategy::FullMetadataDirectUrl) {
        if (const auto origin =
                failed_origin_fetch(run.wire, *proxy::runtime_of(*state).session_watches, *resolved->proxied_url)) {
          CORVANE_LOG_WARN(kPlayAttemptsTarget, "[retry] the track's origin failed for '{}': {} \u2014 no strategy can play it",
                           renderer.name, origin->failure);
          return fail(origin_failure_message(renderer.name, track.uri, *origin), std::string(kOriginFailedCode));
        }
      }
      if (boundary_machine::is_stream_rejected_error(last_error)) {
        playback_stream_rejected::report_stream_rejected_failure(renderer_id, renderer, strategy, last_error, *resolved,
                                                                 proxy::runtime_of(*state));
      }
      if (strategy == PlaybackStrategy::OpenHomePlaylist && last_error.find("501") != std::string::npos) {
        record_openhome_501(playback::runtime_of(*state).openhome_501_counts, renderer_id, renderer.name);
      }
      const bool transient = soap::classify_playback_error(last_error) == soap::PlaybackErrorClass::Transient;
      if (is_full_metadata_rung(strategy)) {
        if (transient) {
          transient_full_metadata_failure = true;
        } else {
          hard_full_metadata_failure = true;
        }
      }
      if (!transient || transient_retry >= kTransientRetries) break;
      const std::chrono::milliseconds pause(transient_retry == 0 ? 500 : 1000);
      ++transient_retry;
      CORVANE_LOG_INFO(kPlayAttemptsTarget, "[retry] transient error on {} for '{}' \u2014 retrying same strategy in {}ms ({}/{})",
                       strategy_name(strategy), renderer.name, pause.count(), transient_retry, kTransientRetries);
      if (!run.wire.pause(pause)) break;
    }
    if (last_error.find(soap::kBusyHoldLabel) != std::string::npos) break;
  }
  if (run.wire.cancelled()) return fail(last_error.empty() ? std::string(kHttpCancelledText) : last_error);
  const std::string message = playback_smart_error::smart_error_message(renderer, last_error, tried.size());
  report_exhausted(state, renderer_id, tried, last_error, run.field_reports);
  return fail(message);
}

}  // namespace corvane::playback_strategy
