#include "playback/play_local_file.hpp"

#include <climits>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio/dsd_demuxer.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/log_sanitizer.hpp"
#include "logging/logging.hpp"
#include "playback/play_file_probe.hpp"
#include "playback/play_local_file_internal.hpp"
#include "playback/play_local_network_result.hpp"
#include "playback/play_uri.hpp"
#include "playback/playback_runtime.hpp"
#include "playback/playback_areas.hpp"
#include "playback/playback_diag.hpp"
#include "playback/transport_state_lock.hpp"
#include "proxy/listener.hpp"
#include "proxy/port_state.hpp"
#include "proxy/streams.hpp"
#include "renderers/capabilities/network_dsd_in_play_ladder.hpp"
#include "renderers/renderer_driver.hpp"
#include "state/app_state_lock.hpp"
#include "renderers/capabilities/verified_device_formats.hpp"
#include "model/renderer_profile.hpp"

namespace corvane::commands {
namespace {

constexpr std::string_view kPlayLocalFileTarget = "corvane_connector_core::play_local_file";
constexpr std::chrono::seconds kProxyReadyLimit{8};

using play_result::PlayLocalFileResult;

Error answer_error(std::string error, const std::optional<std::string>& stream_url = std::nullopt) {
  playback_diag_log_final(false, stream_url, error);
  return fail(std::move(error));
}

Result<PlayFileProbe> run_probe(playback::PlaybackAreas& areas, const SharedState& state,
                                const PlayLocalFileRequest& request,
                                const PlayLocalFileContext& context) {
  const std::string& path = request.file_path;
  if (!context.bounded_probe) return probe_play_file_with_remount(path, areas.share_remount());
  auto outcome = probe_play_file_with_remount_bounded(path, areas.share_remount(), state);
  if (!outcome) {
    CORVANE_LOG_WARN(kPlayLocalFileTarget, "[play_local_file] file probe timed out after {}s for {}", kBoundedProbeLimit.count(),
                     path);
    return fail(std::string(kFriendlyShareMessage));
  }
  if (!*outcome) {
    const std::string& error = outcome->error().message;
    if (play_probe_error_is_remount_candidate(path, error) || error.find("File not found") != std::string::npos ||
        error.find("network_share_unreachable") != std::string::npos) {
      return fail(std::string(kFriendlyShareMessage));
    }
  }
  return std::move(*outcome);
}

Result<PlayLocalFileResult> play_system_audio(const SharedState& state, const PlayLocalFileRequest& request) {
  std::shared_ptr<PoisonMutex<state::ProxySessionMap>> sessions;
  std::uint16_t state_port = 0;
  {
    auto guard = lock_state_for_transport(*state);
    if (!guard) return std::move(guard).error();
    sessions = (**guard).proxy_sessions;
    state_port = (**guard).proxy_port;
  }
  const std::uint16_t port = proxy::effective_proxy_port(*proxy::runtime_of(*state).bound_port, state_port);
  if (state_port != 0 && state_port != port) {
    CORVANE_LOG_WARN(kPlayLocalFileTarget, "[play_local_file] AppState proxy_port {} corrected to live bound port {}", state_port,
                     port);
  }
  if (port == 0) {
    playback_diag_log_final(false, std::nullopt, std::string("proxy_not_started"));
    return fail("Proxy not started");
  }
  auto url = proxy::register_local_file(*proxy::runtime_of(*state).lan_address, *proxy::runtime_of(*state).bound_port,
                                        *proxy::runtime_of(*state).session_watches, *sessions, request.file_path, "",
                                        port, proxy_session::StreamConsumer::Browser, std::nullopt, false);
  if (!url) return std::move(url).error();
  CORVANE_LOG_INFO(kPlayLocalFileTarget, "[play_local_file] local renderer \u2014 session registered");
  playback_diag_log_final(true, *url, std::nullopt);
  PlayLocalFileResult result;
  result.success = true;
  result.proxy_url = *url;
  result.transport = "System Audio";
  result.stream_host = proxy::stream_url_host(*url);
  return result;
}

// A program without the exclusive output or BluOS players fails a play there with a clear
// text before anything is registered.
Result<PlayLocalFileResult> play_without_neighbour(std::string transport, std::string error,
                                                   const std::optional<std::string>& stream_host) {
  playback_diag_log_final(false, std::nullopt, error);
  PlayLocalFileResult result;
  result.success = false;
  result.transport = std::move(transport);
  result.stream_host = stream_host;
  result.error = std::move(error);
  return result;
}

// The computer's own output is field-reported as a network renderer is: a failed start at once, a
// start that worked by the listening session it opens, which its evidence monitor flushes.
void report_exclusive_play(playback::PlaybackAreas& areas, const SharedState& state, const renderer::Renderer& renderer,
                           bool success, std::optional<std::string> failure) {
  auto* const reports = areas.field_reports();
  if (reports == nullptr) return;
  reports->send_field_report(state, renderer, success, std::move(failure));
}

// The computer's own output plays the file from the proxy, exclusively, at the file's format.
Result<PlayLocalFileResult> play_exclusive_local_file(playback::PlaybackAreas& areas,
                                                      playback::ExclusivePlayEvents& events,
                                                      const SharedState& state, const PlayLocalFileRequest& request,
                                                      const PlayLocalFileContext& context,
                                                      const renderer::Renderer& renderer,
                                                      PoisonMutex<state::ProxySessionMap>& sessions, std::uint16_t port,
                                                      const LocalNetworkDelivery& delivery) {
  const auto& route = delivery.routes.front();
  constexpr std::string_view kLabel = "ALSA Exclusive";
  CORVANE_LOG_INFO(kPlayLocalFileTarget, "[play_local_file] local-native exclusive path for '{}' \u2014 {}", renderer.name, kLabel);
  if (areas.exclusive_output() == nullptr) {
    return play_without_neighbour(std::string(kLabel), std::string(playback::kExclusiveUnavailable),
                                  std::string("127.0.0.1"));
  }
  auto url = proxy::register_local_file(*proxy::runtime_of(*state).lan_address, *proxy::runtime_of(*state).bound_port,
                                        *proxy::runtime_of(*state).session_watches, sessions, request.file_path, "",
                                        port, proxy_session::StreamConsumer::Browser, route.transcode, false);
  if (!url) return std::move(url).error();
  const std::uint32_t rate = request.sample_rate.value_or(44100);
  const std::uint32_t bits = request.bit_depth.value_or(16);
  PlayLocalFileResult result;
  result.proxy_url = *url;
  result.transport = std::string(kLabel);
  result.stream_host = std::string("127.0.0.1");
  // A superseded play tells the web view nothing: the newer one has the output.
  const auto superseded = [&] {
    playback_diag_log_final(false, *url, std::string(kSupersededText));
    result.success = false;
    result.error = std::string(kSupersededText);
    return result;
  };
  if (auto played = areas.exclusive_output()->exclusive_play_url(state, renderer, *url, rate, bits, delivery.is_dsd);
      !played) {
    if (!delivery.is_current()) return superseded();
    const std::string reason = classify_play_local_file_error(request.file_path, played.error().message);
    if (context.emit) {
      events.exclusive_playback_start_failed(renderer.id, reason, rate, bits);
    }
    report_exclusive_play(areas, state, renderer, false, reason);
    playback_diag_log_final(false, *url, reason);
    result.success = false;
    result.error = reason;
    return result;
  }
  if (!delivery.is_current()) return superseded();
  if (context.emit) {
    events.exclusive_playback_started(renderer.id, rate, bits);
  }
  bool still_listed = false;
  if (auto locked = state->lock()) {
    (*locked)->active_renderer_id = renderer.id;
    still_listed = (*locked)->renderers.contains(renderer.id);
  }
  if (still_listed) report_exclusive_play(areas, state, renderer, true, std::nullopt);
  if (auto* monitors = areas.monitors()) {
    monitors->start_exclusive_evidence_monitor(state, renderer.id, request.duration_secs);
    monitors->clear_track_end_session(state, renderer.id);
  }
  if (auto* advance = areas.advance()) advance->note_last_playback_session(renderer.id, renderer.name, renderer.transport_type);
  playback_diag_log_final(true, *url, std::nullopt);
  result.success = true;
  return result;
}

nlohmann::json play_entry_diagnostic(const std::string& path, std::uint16_t live_port, std::uint16_t effective_port,
                                     const PlayLocalFileRequest& request) {
  return nlohmann::json{{"file_path_truncated", playback_diag_trunc(path, 120)},
                        {"has_proxy_port", effective_port != 0},
                        {"live_proxy_port", live_port},
                        {"proxy_port", live_port != 0 ? live_port : effective_port},
                        {"renderer_id", request.renderer_id}};
}

void log_play_entry(const SharedState& state, const PlayLocalFileRequest& request) {
  const std::string& path = request.file_path;
  CORVANE_LOG_INFO(kPlayLocalFileTarget, "[play_local_file] CALLED \u2014 file={} renderer={} title={}", path, request.renderer_id,
                   request.title);
  std::uint16_t state_port = 0;
  if (auto guard = lock_state_for_transport(*state)) state_port = (**guard).proxy_port;
  const proxy::BoundPort& bound = *proxy::runtime_of(*state).bound_port;
  const std::uint16_t live_port = bound.get();
  const std::uint16_t effective_port = state_port == 0 ? live_port : proxy::effective_proxy_port(bound, state_port);
  diagnostic_log::log("info", "playback", "play_local_file entry",
                      play_entry_diagnostic(path, live_port, effective_port, request));
}

// A file the platform will not open without the user's permission is reported to the page,
// which asks for it.
void relay_permission_request(const std::string& path, const std::string& error, const PlayLocalFileContext& context) {
  if (error.find("fda_permission_required") == std::string::npos) return;
  if (context.emit) {
    context.emit("fda-permission-required", nlohmann::json{{"file_path", path}, {"reason", "play"}}.dump());
  } else {
    CORVANE_LOG_WARN(kPlayLocalFileTarget, "[play_local_file] relay: fda_permission_required (no UI emit)");
  }
}

nlohmann::json probe_diagnostic(const PlayFileProbe& probe) {
  return nlohmann::json{{"elapsed_ms", probe.elapsed_ms},
                        {"exists", probe.exists},
                        {"readable", probe.readable},
                        {"size_bytes", probe.size_bytes ? nlohmann::json(*probe.size_bytes) : nlohmann::json(nullptr)}};
}

std::string source_name_of_objection(const std::string& objection) {
  if (const auto parsed = nlohmann::json::parse(objection, nullptr, false);
      parsed.is_object() && parsed.contains("source_name") && parsed["source_name"].is_string()) {
    return parsed["source_name"].get<std::string>();
  }
  return "unknown";
}

// The file opened, so a source marked offline is stale health state: noted, not refused.
// Without the library's gate every source is healthy.
void note_source_health(const std::string& path, playback::LibraryGate* library) {
  if (library == nullptr) return;
  if (const auto objection = library->check_file_source_health(path)) {
    const std::string source_name = source_name_of_objection(*objection);
    CORVANE_LOG_INFO(kPlayLocalFileTarget,
                     "[play_local_file] source marked offline but file opened (FDA OK) \u2014 proceeding; stale "
                     "health state for {}",
                     source_name);
    diagnostic_log::log("info", "playback", "source health gate overridden \u2014 file readable",
                        nlohmann::json{{"cached_reason", *objection}, {"source_name", source_name}});
  } else {
    diagnostic_log::log("info", "playback", "source health check passed", nlohmann::json{{"ok", true}});
  }
}

// The file must lie inside a library source, be audio and open; each refusal is answered.
Status check_file_is_playable(playback::PlaybackAreas& areas, const SharedState& state,
                              const PlayLocalFileRequest& request,
                              const PlayLocalFileContext& context) {
  const std::string& path = request.file_path;
  const auto sources = library_source_paths();
  if (!is_inside_library_sources(path, sources)) {
    return answer_error(fmt::format(fmt::runtime(kOutsideLibraryText), path));
  }
  if (!proxy::is_allowed_audio_extension(path)) return answer_error(fmt::format("Not an audio file: {}", path));
  if (context.emit && areas.library() != nullptr) areas.library()->refresh_source_health_for_file(path);
  auto probe = run_probe(areas, state, request, context);
  if (!probe) {
    const std::string& error = probe.error().message;
    relay_permission_request(path, error, context);
    return answer_error(classify_play_local_file_error(path, error));
  }
  diagnostic_log::log("info", "playback", "play_local_file file probe", probe_diagnostic(*probe));
  note_source_health(path, areas.library());
  if (const auto outside = outside_library_error(path, sources)) return answer_error(*outside);
  CORVANE_LOG_INFO(kPlayLocalFileTarget, "[play_local_file] file exists on disk \u2713");
  return {};
}

// The renderer and what the app state holds for it, copied out under one lock.
struct RendererTuple {
  renderer::Renderer renderer;
  std::shared_ptr<PoisonMutex<state::ProxySessionMap>> sessions;
  state::DeviceSettings settings;
  bool force_pcm = false;
  verified_device_formats::VerifiedFormatStore* verified = nullptr;
};

nlohmann::json renderer_lookup_diagnostic(const renderer::Renderer* found) {
  if (found == nullptr) {
    return nlohmann::json{{"control_url_present", false}, {"found", false}, {"transport_type", nullptr}};
  }
  return nlohmann::json{{"control_url_present", !found->control_url.empty()},
                        {"found", true},
                        {"transport_type", found->transport_type}};
}

Result<RendererTuple> look_up_renderer(const SharedState& state, const PlayLocalFileRequest& request) {
  RendererTuple tuple;
  {
    auto guard = lock_state_for_transport(*state);
    if (!guard) return std::move(guard).error();
    const auto found = (**guard).renderers.find(request.renderer_id);
    if (found == (**guard).renderers.end()) {
      diagnostic_log::log("info", "playback", "renderer lookup", renderer_lookup_diagnostic(nullptr));
      return answer_error(fmt::format("Renderer {} not found", request.renderer_id));
    }
    tuple.renderer = found->second;
    tuple.sessions = (**guard).proxy_sessions;
    tuple.force_pcm = (**guard).force_pcm_for_dsd;
    tuple.verified = &verified_device_formats::verified_formats_of(*state);
    if (const auto entry = (**guard).device_settings.find(request.renderer_id);
        entry != (**guard).device_settings.end()) {
      tuple.settings = entry->second;
    }
  }
  diagnostic_log::log("info", "playback", "renderer lookup", renderer_lookup_diagnostic(&tuple.renderer));
  return tuple;
}

// The proxy's bound port, starting the proxy when it is not listening yet.
Result<std::uint16_t> ready_proxy_port(const SharedState& state) {
  proxy::sync_app_state_proxy_port(*state);
  std::uint16_t port = proxy::runtime_of(*state).bound_port->get();
  if (port == 0) {
    auto ready = proxy::ensure_proxy_ready_for_playback(*state, kProxyReadyLimit);
    if (!ready) return answer_error(ready.error().message);
    port = *ready;
  }
  if (port == 0) {
    playback_diag_log_final(false, std::nullopt, std::string("proxy_not_started"));
    return fail("Proxy not started");
  }
  return port;
}

local_file_format_route::RouteInputs route_inputs(const PlayLocalFileRequest& request, const RendererTuple& tuple) {
  const auto& renderer = tuple.renderer;
  local_file_format_route::RouteInputs inputs;
  inputs.path = request.file_path;
  inputs.mime = proxy_session::content_type_for_audio_path(request.file_path);
  inputs.name = renderer.name;
  inputs.manufacturer = renderer.manufacturer;
  inputs.model = renderer.model;
  inputs.renderer_id = renderer.id;
  inputs.profile = corvane::renderer::device_profile_of(renderer);
  inputs.transport_type = renderer.transport_type;
  inputs.caps = renderer.caps;
  inputs.sink_protocols = renderer.sink_protocols;
  inputs.force_pcm_for_dsd = tuple.force_pcm;
  inputs.device_settings = tuple.settings;
  inputs.dsd_rate = request.sample_rate.value_or(2822400);
  inputs.verified = tuple.verified;
  return inputs;
}

void log_routing_decision(const LocalNetworkDelivery& delivery, const renderer::Renderer& renderer) {
  const auto& first = delivery.routes.front();
  CORVANE_LOG_INFO(kPlayLocalFileTarget,
                   "[play_local_file] routing decision: label={} serve_mime={} transcode={} is_dsd_file={} "
                   "renderer_advertises_native_dsd={} network_dsd_ladder={} rungs={}",
                   first.label, first.mime,
                   first.transcode ? fmt::format("Some({})", proxy_session::debug_text(*first.transcode))
                                   : std::string("None"),
                   delivery.is_dsd, renderer.caps && renderer.caps->advertises_native_dsd, delivery.is_ladder,
                   delivery.routes.size());
}

// The routes the file is served by: a ladder of DSD forms for a network renderer, else one.
Result<LocalNetworkDelivery> route_delivery(const PlayLocalFileRequest& request, const PlayLocalFileContext& context,
                                            const RendererTuple& tuple) {
  const std::string& path = request.file_path;
  const auto& renderer = tuple.renderer;
  const local_file_format_route::RouteInputs inputs = route_inputs(request, tuple);
  LocalNetworkDelivery delivery;
  delivery.request = &request;
  delivery.context = &context;
  delivery.is_dsd = dsd_demuxer::is_dsd_path_str(path);
  delivery.dsd_rate = inputs.dsd_rate;
  delivery.is_ladder = delivery.is_dsd && renderer_driver::driver_of(renderer).play_road() !=
                                               renderer_driver::PlayRoad::exclusive_output;
  if (delivery.is_ladder) {
    auto ladder = renderer_capabilities::network_dsd_in_play_ladder::build_network_dsd_routes_or_error(inputs);
    if (!ladder) return answer_error(ladder.error().message);
    delivery.routes = std::move(*ladder);
  } else {
    delivery.routes.push_back(local_file_format_route::route_local_file_format_with_dsd(inputs));
  }
  log_routing_decision(delivery, renderer);
  const auto& first = delivery.routes.front();
  if (!delivery.is_ladder && first.error) {
    CORVANE_LOG_WARN(kPlayLocalFileTarget, "[play_local_file] {}", *first.error);
    diagnostic_log::log("info", "playback", "DSD routing rejected",
                        nlohmann::json{{"file_path", path}, {"reason", *first.error}, {"renderer", renderer.name}});
    return answer_error(*first.error);
  }
  // A route whose conversion the proxy cannot make is refused here rather than announced with
  // a format the renderer would not get.
  for (const auto& route : delivery.routes) {
    if (route.transcode && !proxy::can_serve_transcode(*route.transcode, false)) {
      return answer_error(fmt::format("format conversion {} for '{}' is not one the proxy makes",
                                      audio::debug_text(*route.transcode), renderer.name));
    }
  }
  return delivery;
}

// The computer's own output, a BluOS player or a UPnP renderer.
Result<PlayLocalFileResult> play_by_transport(playback::PlaybackAreas& areas, playback::ExclusivePlayEvents& events,
                                              const SharedState& state, const PlayLocalFileRequest& request,
                                              const PlayLocalFileContext& context, const RendererTuple& tuple,
                                              std::uint16_t port, LocalNetworkDelivery delivery) {
  const auto& renderer = tuple.renderer;
  const renderer_driver::PlayRoad road = renderer_driver::driver_of(renderer).play_road();
  if (road == renderer_driver::PlayRoad::exclusive_output) {
    return play_exclusive_local_file(areas, events, state, request, context, renderer, *tuple.sessions, port, delivery);
  }
  delivery.network_label = network_transport_label(renderer.transport_type);
  if (road == renderer_driver::PlayRoad::bluos && areas.bluos() == nullptr) {
    return play_without_neighbour(delivery.network_label, std::string(playback::kBluosUnavailable),
                                  std::nullopt);
  }
  delivery.renderer = renderer;
  delivery.sessions = tuple.sessions;
  delivery.proxy_port = port;
  delivery.fetch_report = proxy::network_fetch_report_context_from_fields(
      *proxy::runtime_of(*state).bound_port, renderer.name, renderer.ip, renderer.manufacturer, renderer.model,
      renderer.transport_type, renderer.id, renderer.control_url, port, corvane::renderer::device_profile_of(renderer));
  if (road == renderer_driver::PlayRoad::bluos) return play_local_file_on_bluos_player(areas, state, delivery);
  return play_local_file_on_network_renderer(areas, state, delivery);
}

// The checks of the file and everything its play on the renderer needs, before anything is
// dispatched.
Result<PlayLocalFileResult> play_on_renderer(playback::PlaybackAreas& areas, playback::ExclusivePlayEvents& events,
                                             const SharedState& state, const PlayLocalFileRequest& request,
                                             const PlayLocalFileContext& context,
                                             const std::function<bool()>& is_current) {
  if (auto playable = check_file_is_playable(areas, state, request, context); !playable) {
    return std::move(playable).error();
  }
  auto tuple = look_up_renderer(state, request);
  if (!tuple) return std::move(tuple).error();
  auto port = ready_proxy_port(state);
  if (!port) return std::move(port).error();
  auto delivery = route_delivery(request, context, *tuple);
  if (!delivery) return std::move(delivery).error();
  if (!is_current()) return answer_error(std::string(kSupersededText));
  delivery->is_current = is_current;
  return play_by_transport(areas, events, state, request, context, *tuple, *port, std::move(*delivery));
}

// One play per renderer, by the URL plays' guards, in the order the requests came: a newer play
// of any file cancels this one, whose answer then says it was superseded. A running play of the
// same file is superseded too rather than joined: its answer names its own stream.
Result<PlayLocalFileResult> play_as_latest_on_renderer(playback::PlaybackAreas& areas,
                                                       playback::ExclusivePlayEvents& events,
                                                       const SharedState& state, const PlayLocalFileRequest& request,
                                                       const PlayLocalFileContext& context) {
  auto& guards = playback::runtime_of(*state).play_uri_guards;
  const auto admission = guards.arm_superseding_play(request.renderer_id, request.file_path);
  if (admission.superseded) {
    CORVANE_LOG_WARN(kPlayLocalFileTarget, "[play_local_file] superseding play in flight for {} ({}ms ago)",
                     request.renderer_id, admission.superseded->age_ms());
    if (!admission.superseded->wait_for(play_uri_guards::kSupersededStopLimit)) {
      CORVANE_LOG_WARN(kPlayLocalFileTarget, "[play_local_file] superseded play for {} still running \u2014 going on",
                       request.renderer_id);
    }
  }
  PlayLocalFileContext run_context = context;
  run_context.wire = context.wire.under(admission.play->cancellation());
  const auto is_current = [state, play = admission.play] {
    return playback::runtime_of(*state).play_uri_guards.is_current(*play);
  };
  auto played = play_on_renderer(areas, events, state, request, run_context, is_current);
  Status outcome;
  if (!played) outcome = played.error();
  else if (!played->success) outcome = fail(played->error.value_or(""));
  guards.clear_play_uri_guards(admission.play, std::move(outcome));
  return played;
}

}  // namespace

bool is_system_audio_renderer(std::string_view renderer_id) {
  return renderer_id == "local" || renderer_id == "this-computer" || renderer_id == "this_computer";
}

Result<PlayLocalFileResult> play_local_file_impl(playback::PlaybackAreas& areas, playback::ExclusivePlayEvents& events,
                                                 const SharedState& state, const PlayLocalFileRequest& request,
                                                 const PlayLocalFileContext& context) {
  // The play is refused while the catalogue is still provisional.
  // Without the library's gate nothing is refused.
  if (auto* gate = areas.library()) {
    if (auto refused = gate->provisional_catalog_action_error("play")) return fail(*refused);
  }
  log_play_entry(state, request);
  if (!is_system_audio_renderer(request.renderer_id)) {
    return play_as_latest_on_renderer(areas, events, state, request, context);
  }
  if (auto playable = check_file_is_playable(areas, state, request, context); !playable) {
    return std::move(playable).error();
  }
  return play_system_audio(state, request);
}

}  // namespace corvane::commands
