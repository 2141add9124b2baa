#include "advance/multizone_play.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "logging/logging.hpp"
#include "playback/play_uri.hpp"
#include "proxy/listener.hpp"
#include "proxy/streams.hpp"
#include "state/app_state_lock.hpp"
#include "state/timing_overrides.hpp"
#include "advance/multizone_runtime.hpp"
#include "transport/transport_tasks.hpp"
#include "transport/transport_areas.hpp"
#include "transport/transport_runtime.hpp"
#include "transport/volume_commands.hpp"

namespace corvane::multizone {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kMultizonePlayTarget = "corvane_connector_core::multizone";
constexpr std::string_view kBanner = "[Multizone] ═══════════════════════════════════════════";
constexpr std::string_view kCalibrationTitle = "Corvane Calibration";
constexpr std::uint32_t kCalibrationFormat = 6;
constexpr std::uint32_t kCalibrationSecs = 10;
constexpr std::uint32_t kHighestVolume = 100;

std::uint16_t live_proxy_port(const proxy::BoundPort& bound, std::uint16_t recorded) {
  const std::uint16_t live = bound.get();
  if (live != 0 && recorded != 0 && live != recorded) {
    CORVANE_LOG_WARN(kMultizonePlayTarget, "[Proxy] AppState proxy_port {} stale — using live bound port {}", recorded, live);
  }
  return proxy::effective_proxy_port(bound, recorded);
}

// The address of the first requested renderer found by its exact id.
std::optional<std::string> first_member_address(const state::AppStateInner& inner,
                                                const std::vector<MultizoneRenderer>& renderers) {
  for (const auto& requested : renderers) {
    if (const auto found = inner.renderers.find(requested.renderer_id); found != inner.renderers.end()) {
      return found->second.ip;
    }
  }
  return std::nullopt;
}

TrackDescriptor track_of(const MultizonePlayRequest& request, const std::string& stream_url) {
  return {stream_url,           request.title,         request.artist, request.album, request.art_url,
          request.format_id,    request.duration_secs};
}

std::string name_for(const std::vector<sync::SyncTarget>& targets, const std::string& renderer_id) {
  const auto found = std::find_if(targets.begin(), targets.end(),
                                  [&](const sync::SyncTarget& t) { return t.renderer_id == renderer_id; });
  return found == targets.end() ? renderer_id : found->name;
}

void log_schedule(const std::vector<sync::PlayScheduleEntry>& schedule) {
  for (const auto& entry : schedule) {
    CORVANE_LOG_INFO(kMultizonePlayTarget, "[Sync]   '{}' delay={}ms", entry.target.name, entry.delay_ms);
  }
}

// When each renderer was last sent Play, by control URL.
struct PlaySends {
  std::mutex mutex;
  std::map<std::string, Clock::time_point> sent;  // guarded by mutex

  std::optional<Clock::time_point> first() {
    std::lock_guard lock(mutex);
    std::optional<Clock::time_point> earliest;
    for (const auto& [url, at] : sent) earliest = earliest ? std::min(*earliest, at) : at;
    return earliest;
  }
  std::optional<Clock::time_point> sent_to(const std::string& control_url) {
    std::lock_guard lock(mutex);
    const auto found = sent.find(control_url);
    if (found == sent.end()) return std::nullopt;
    return found->second;
  }
};

GroupWire noting_plays(const GroupWire& wire, PlaySends& plays) {
  GroupWire noting = wire;
  noting.avt_action = [send = wire.avt_action, &plays](const std::string& url, std::string_view action,
                                                       std::string_view arguments) {
    if (action == "Play") {
      const auto now = Clock::now();
      std::lock_guard lock(plays.mutex);
      plays.sent[url] = now;
    }
    return send(url, action, arguments);
  };
  return noting;
}

using Latencies = std::map<std::string, std::chrono::milliseconds>;

// The moment a member's data first reached it is a sharp mark of its start (gmediarender and
// rygel sound some tens of milliseconds after their first bytes; a renderer that buffers for long
// before it sounds is measured early), where a position of whole seconds is not: a renderer may
// refresh the position it reports on a timer of its own, so its ticks follow that timer. Each
// member's time from its Play to its data, when the data reached every member after its Play:
// data taken before its Play (a prefetch at SetAVTransportURI) says nothing of its start.
std::optional<Latencies> play_to_data_latencies(const std::vector<sync::SyncTarget>& targets, const std::string& url,
                                                PlaySends& plays, const GroupWire& wire) {
  if (!wire.first_data || targets.size() < 2) return std::nullopt;
  Latencies latencies;
  for (const auto& target : targets) {
    if (sync::is_bluos(target)) return std::nullopt;
    auto played = plays.sent_to(target.control_url);
    if (!played) played = plays.first();
    const auto reached = wire.first_data(url, target.ip);
    if (!played || !reached || *reached < *played) return std::nullopt;
    latencies[target.renderer_id] = std::chrono::duration_cast<std::chrono::milliseconds>(*reached - *played);
  }
  return latencies;
}

sync::OffsetMap offsets_from_latencies(const Latencies& latencies) {
  std::chrono::milliseconds quickest = latencies.begin()->second;
  for (const auto& [id, latency] : latencies) quickest = std::min(quickest, latency);
  sync::OffsetMap offsets;
  for (const auto& [id, latency] : latencies) offsets[id] = static_cast<std::uint64_t>((latency - quickest).count());
  return offsets;
}

// Offsets that moved by less than this are not stored again.
constexpr std::chrono::milliseconds kOffsetRefineTolerance{20};

// The calibration gave one sample of each member's time from Play to data, and one slow answer
// to a Play makes it long: the group start that follows is a second sample. A member is late now
// and then, never early, so the quicker of its two samples makes the stored offsets.
void refine_offsets_with_the_start(const std::vector<sync::SyncTarget>& targets, const sync::SharedProfiles& profiles,
                                   const Latencies& calibration, const std::string& stream_url, PlaySends& plays,
                                   const GroupWire& wire) {
  const auto started = play_to_data_latencies(targets, stream_url, plays, wire);
  if (!started) return;
  Latencies quicker;
  for (const auto& [id, latency] : calibration) {
    const auto found = started->find(id);
    if (found == started->end()) return;
    quicker[id] = std::min(latency, found->second);
  }
  const auto measured = offsets_from_latencies(calibration);
  const auto refined = offsets_from_latencies(quicker);
  bool moved = false;
  for (const auto& [id, offset] : refined) {
    CORVANE_LOG_INFO(kMultizonePlayTarget, "[Sync] start check: '{}' received the stream {}ms after its Play",
                     name_for(targets, id), started->at(id).count());
    const auto before = static_cast<std::int64_t>(measured.at(id));
    moved = moved || std::abs(static_cast<std::int64_t>(offset) - before) > kOffsetRefineTolerance.count();
  }
  if (moved) sync::store_offsets(profiles, refined, targets, wire.sync);
}

// Offsets read from one poll of positions are only as fine as the coarsest position among them:
// when none is beyond that step, the members cannot be told apart, and offsets that are mostly
// noise would start the group further apart than no offsets at all.
sync::OffsetMap unless_within_step(sync::OffsetMap offsets, std::uint64_t step) {
  std::uint64_t largest = 0;
  for (const auto& [id, offset] : offsets) largest = std::max(largest, offset);
  if (step <= 1 || largest > step) return offsets;
  CORVANE_LOG_WARN(kMultizonePlayTarget,
                   "[Sync] MEASURE: offsets of at most {}ms are within a member's {}ms position step — not used",
                   largest, step);
  return {};
}

struct MeasuredStart {
  std::vector<MultizoneResult> results;
  // Each member's time from Play to data in the calibration, when the offsets came from it.
  std::optional<Latencies> calibration;
};

// `start_wire` starts the real track; the calibration goes out on `wire`.
MeasuredStart measure_then_start(const SharedState& state, const std::vector<sync::SyncTarget>& targets,
                                 const sync::SharedProfiles& profiles, const std::string& stream_url,
                                 const std::optional<std::string>& calibration_url, const MultizonePlayRequest& request,
                                 const GroupWire& wire, const GroupWire& start_wire, const OrchestrationTiming& timing) {
  CORVANE_LOG_INFO(kMultizonePlayTarget, "[Multizone] Behavior 1: MEASURE — measuring device latencies");
  std::string measuring_url;
  if (calibration_url) {
    CORVANE_LOG_INFO(kMultizonePlayTarget, "[Sync] MEASURE: using calibration audio for measurement");
    measuring_url = *calibration_url;
  } else {
    CORVANE_LOG_WARN(kMultizonePlayTarget, "[Sync] MEASURE: calibration audio not available — using real track");
    measuring_url = stream_url;
  }
  const TrackDescriptor calibration{measuring_url, std::string(kCalibrationTitle), "", "", std::nullopt,
                                    kCalibrationFormat, kCalibrationSecs};
  PlaySends plays;
  (void)multizone_simultaneous_play(state, targets, calibration, /*repeat=*/true, noting_plays(wire, plays));
  CORVANE_LOG_INFO(kMultizonePlayTarget, "[Sync] MEASURE: waiting {}s for all device pipelines to spin up",
                   std::chrono::duration_cast<std::chrono::seconds>(timing.spin_up).count());
  wire.sleep(timing.spin_up);
  CORVANE_LOG_INFO(kMultizonePlayTarget, "[Sync] MEASURE: starting tick-transition measurement (100ms poll interval)");
  const auto ticks = sync::measure_tick_transitions(targets, wire.sync, timing.ticks);
  CORVANE_LOG_INFO(kMultizonePlayTarget, "[Sync] MEASURE: tick results for {} devices:", ticks.size());
  for (const auto& tick : ticks) {
    CORVANE_LOG_INFO(kMultizonePlayTarget, "[Sync]   '{}' ticked to {}ms at wall={}ms", tick.name, tick.position_ms, tick.wall_ms);
  }
  sync::OffsetMap offsets;
  const auto latencies = play_to_data_latencies(targets, measuring_url, plays, wire);
  if (latencies) {
    for (const auto& [id, latency] : *latencies) {
      CORVANE_LOG_INFO(kMultizonePlayTarget, "[Sync]   '{}' received the calibration {}ms after its Play",
                       name_for(targets, id), latency.count());
    }
    CORVANE_LOG_INFO(kMultizonePlayTarget, "[Sync] MEASURE: offsets from the time each member took from Play to data");
    offsets = offsets_from_latencies(*latencies);
  } else if (ticks.size() >= 2) {
    offsets = sync::calculate_offsets_from_ticks(ticks);
  } else {
    CORVANE_LOG_WARN(kMultizonePlayTarget, "[Sync] MEASURE: tick detection failed — falling back to single-poll");
    const auto positions = sync::poll_all_positions(targets, wire.sync);
    std::uint64_t step = 1;
    for (const auto& position : positions) {
      CORVANE_LOG_INFO(kMultizonePlayTarget, "[Sync]   fallback poll: '{}' = {}ms", position.name, position.position_ms);
      step = std::max(step, sync::position_step_of(position.position_ms));
    }
    if (positions.size() >= 2) offsets = unless_within_step(sync::calculate_offsets(positions), step);
  }
  CORVANE_LOG_INFO(kMultizonePlayTarget, "[Sync] MEASURE: stopping calibration audio on all devices");
  stop_all_renderers(targets, wire);
  const TrackDescriptor track = track_of(request, stream_url);
  if (offsets.empty()) {
    CORVANE_LOG_WARN(kMultizonePlayTarget, "[Sync] MEASURE: not enough positions — playing without sync");
    return {multizone_simultaneous_play(state, targets, track, /*repeat=*/false, start_wire), std::nullopt};
  }
  CORVANE_LOG_INFO(kMultizonePlayTarget, "[Sync] MEASURE: calculated offsets:");
  for (const auto& [renderer_id, offset] : offsets) {
    CORVANE_LOG_INFO(kMultizonePlayTarget, "[Sync]   '{}' offset={}ms", name_for(targets, renderer_id), offset);
  }
  sync::store_offsets(profiles, offsets, targets, wire.sync);
  wire.sleep(timing.before_real_start);
  const auto schedule = sync::build_stagger_schedule(offsets, targets);
  CORVANE_LOG_INFO(kMultizonePlayTarget, "[Sync] MEASURE -> STAGGER: starting real music with measured offsets:");
  log_schedule(schedule);
  return {multizone_staggered_play(schedule, state, track, start_wire), latencies};
}

void kick_volumes(transport::TransportAreas& areas, const SharedState& state,
                  const std::vector<MultizoneRenderer>& renderers) {
  for (const auto& requested : renderers) {
    if (!requested.volume) continue;
    const auto volume = static_cast<std::uint8_t>(std::min(*requested.volume, kHighestVolume));
    // A RAAT member's volume monitor would otherwise publish its old volume over the kick.
    transport::runtime_of(*state).volume_monitors.mark_volume_set_active();
    // The task holds the state, which holds `areas`.
    areas.task_runtime().spawn_blocking("multizone-volume", [&areas, state, id = requested.renderer_id, volume] {
      if (const Status set = corvane::commands::execute_volume(areas, state, id, volume); !set) {
        CORVANE_LOG_WARN(kMultizonePlayTarget, "[Multizone] volume kick failed for {}: {}", id, set.error().message);
      }
    });
  }
}

void start_drift_monitor(const SharedState& state, const std::vector<sync::SyncTarget>& targets,
                         const sync::SharedProfiles& profiles, const std::string& stream_url,
                         const MultizonePlayRequest& request, const GroupWire& wire,
                         const OrchestrationTiming& timing) {
  auto [sender, receiver] = watch::channel(false);
  std::optional<watch::Sender<bool>> previous;
  if (auto locked = state->lock()) {
    previous = std::exchange(locked.value()->drift_monitor_cancel, std::move(sender));
  }
  // Dropping the previous sending end (outside the lock) wakes a monitor still waiting on it.
  previous.reset();
  sync::spawn_drift_monitor(
      multizone::runtime_of(*state).drift_monitors,
      {targets, profiles, std::move(receiver), request.duration_secs, stream_url, wire.sync, timing.drift});
  CORVANE_LOG_INFO(kMultizonePlayTarget, "[Multizone] drift monitor spawned");
}

}  // namespace

OrchestrationTiming orchestration_timing() {
  const auto& overrides = timing_overrides::timing_overrides();
  OrchestrationTiming timing;
  timing.spin_up = overrides.group_spin_up.value_or(timing.spin_up);
  timing.ticks.window = overrides.group_tick_window.value_or(timing.ticks.window);
  timing.drift.settle = overrides.drift_settle.value_or(timing.drift.settle);
  return timing;
}

Result<std::vector<MultizoneResult>> multizone_play(transport::TransportAreas& areas, const SharedState& state,
                                                    const MultizonePlayRequest& request,
                                                    const GroupWire& wire, const OrchestrationTiming& timing) {
  // The members fetch what they are handed, the proxy's stream of the URL or, with no proxy to
  // relay it, the URL itself: either way the URL is admitted as a single play's is, first, and
  // the group plays the URL so admitted.
  auto admitted = commands::admitted_stream_url(state, request.uri);
  if (!admitted) {
    CORVANE_LOG_WARN(kMultizonePlayTarget, "[Multizone] refused: {}", admitted.error().message);
    return std::move(admitted).error();
  }
  const std::string uri = std::move(*admitted);
  std::optional<std::string> address;
  std::uint16_t port = 0;
  std::shared_ptr<PoisonMutex<state::ProxySessionMap>> sessions;
  {
    auto locked = state->lock();
    if (!locked) return locked.error();
    address = first_member_address(*locked.value(), request.renderers);
    port = live_proxy_port(*proxy::runtime_of(*state).bound_port, locked.value()->proxy_port);
    sessions = locked.value()->proxy_sessions;
  }
  std::string stream_url = uri;
  if (port != 0 && address && !request.renderers.empty() && wire.register_group_stream) {
    stream_url = wire.register_group_stream(*sessions, uri, *address, port);
    // An empty URL would start every renderer on nothing: the group fails at once instead.
    if (stream_url.empty()) return fail(std::string(kNoGroupStream));
  }
  std::optional<std::string> calibration_url;
  {
    auto locked = state->lock();
    if (!locked) return locked.error();
    const auto& inner = *locked.value();
    if (inner.calibration_path && wire.register_calibration_stream) {
      const auto calibration_address = first_member_address(inner, request.renderers);
      const std::uint16_t calibration_port = live_proxy_port(*proxy::runtime_of(*state).bound_port, inner.proxy_port);
      if (calibration_port != 0 && calibration_address) {
        calibration_url = wire.register_calibration_stream(*inner.proxy_sessions, inner.calibration_path->string(),
                                                           *calibration_address, calibration_port);
      }
    }
  }
  return orchestrate_multizone_play(areas, state, stream_url, calibration_url, request, wire, timing);
}

Result<std::vector<MultizoneResult>> orchestrate_multizone_play(transport::TransportAreas& areas, const SharedState& state,
                                                                const std::string& stream_url,
                                                                const std::optional<std::string>& calibration_url,
                                                                const MultizonePlayRequest& request,
                                                                const GroupWire& wire,
                                                                const OrchestrationTiming& timing) {
  CORVANE_LOG_INFO(kMultizonePlayTarget, "{}", kBanner);
  CORVANE_LOG_INFO(kMultizonePlayTarget, "[Multizone] START: {} zones, format_id={}", request.renderers.size(), request.format_id);
  CORVANE_LOG_INFO(kMultizonePlayTarget, "[Multizone] uri={}", stream_url);
  if (request.renderers.empty()) return fail(std::string(kNoRenderers));
  if (stream_url.empty()) return fail(std::string(kNoGroupStream));

  cancel_drift_monitor(state);
  if (auto locked = state->lock()) locked.value()->active_renderer_id.reset();

  auto targets = build_sync_targets(state, request.renderers);
  if (!targets) return std::move(targets).error();
  CORVANE_LOG_INFO(kMultizonePlayTarget, "[Multizone] resolved {} sync targets:", targets->size());
  for (const auto& target : *targets) {
    CORVANE_LOG_INFO(kMultizonePlayTarget, "[Multizone]   '{}' transport={} ip={} id={}", target.name, target.transport_type,
                     target.ip, target.renderer_id);
  }
  sync::SharedProfiles profiles;
  {
    auto locked = state->lock();
    if (!locked) return locked.error();
    profiles = locked.value()->sync_profiles;
  }

  std::vector<MultizoneResult> results;
  std::optional<Latencies> calibration;
  PlaySends start_plays;
  if (!sync::all_targets_have_profiles(profiles, *targets)) {
    auto measured = measure_then_start(state, *targets, profiles, stream_url, calibration_url, request, wire,
                                       noting_plays(wire, start_plays), timing);
    results = std::move(measured.results);
    calibration = std::move(measured.calibration);
  } else {
    CORVANE_LOG_INFO(kMultizonePlayTarget, "[Multizone] Behavior 2: STAGGER — all devices have stored offsets");
    const auto schedule = sync::build_stagger_schedule(sync::read_offsets(profiles, *targets), *targets);
    CORVANE_LOG_INFO(kMultizonePlayTarget, "[Sync] Staggered start schedule:");
    log_schedule(schedule);
    results = multizone_staggered_play(schedule, state, track_of(request, stream_url), wire);
  }

  results = confirm_members_started(std::move(results), *targets, stream_url, wire, timing.start_proof);
  if (calibration) refine_offsets_with_the_start(*targets, profiles, *calibration, stream_url, start_plays, wire);

  kick_volumes(areas, state, request.renderers);
  remember_group(multizone::runtime_of(*state).group, *targets);
  if (targets->size() >= 2) start_drift_monitor(state, *targets, profiles, stream_url, request, wire, timing);

  const auto successes = static_cast<std::size_t>(
      std::count_if(results.begin(), results.end(), [](const MultizoneResult& r) { return r.success; }));
  CORVANE_LOG_INFO(kMultizonePlayTarget, "{}", kBanner);
  CORVANE_LOG_INFO(kMultizonePlayTarget, "[Multizone] COMPLETE: {} success, {} failed", successes, results.size() - successes);
  return results;
}

Status multizone_pause(const SharedState& state) {
  CORVANE_LOG_INFO(kMultizonePlayTarget, "[Multizone] multizone_pause called");
  cancel_drift_monitor(state);
  return {};
}

Status multizone_stop(const SharedState& state, const GroupWire& wire) {
  CORVANE_LOG_INFO(kMultizonePlayTarget, "[Multizone] multizone_stop called");
  cancel_drift_monitor(state);
  std::shared_ptr<PoisonMutex<state::ProxySessionMap>> sessions;
  {
    auto locked = state->lock();
    if (!locked) return locked.error();
    sessions = locked.value()->proxy_sessions;
  }
  // Only the group's own members: other renderers may be playing something of their own.
  stop_all_renderers(take_group_members(multizone::runtime_of(*state).group), wire);
  // The members are stopped first: one that saw its stream end before its Stop could take it
  // for a cut-off and fetch it again. The download then ends with the group, not with its origin.
  if (sessions) proxy::end_multizone_streams(*sessions, "the group stopped");
  return {};
}

}  // namespace corvane::multizone
