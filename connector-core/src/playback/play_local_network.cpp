#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio/dsd_demuxer.hpp"
#include "ipc/relay_evidence.hpp"
#include "common/ascii.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/log_sanitizer.hpp"
#include "logging/logging.hpp"
#include "playback/play_confirm_wait.hpp"
#include "playback/play_local_file_internal.hpp"
#include "playback/play_local_network_result.hpp"
#include "playback/playback_areas.hpp"
#include "playback/play_uri.hpp"
#include "playback/playback_diag.hpp"
#include "playback/set_and_play.hpp"
#include "playback/stop_play_class.hpp"
#include "playback/transport.hpp"
#include "playback/transport_state_lock.hpp"
#include "proxy/listener.hpp"
#include "proxy/streams.hpp"
#include "renderers/capabilities/advertised_sink_mime.hpp"
#include "renderers/capabilities/network_dsd_in_play_ladder.hpp"
#include "renderers/capabilities/network_dsd_ladder.hpp"
#include "renderers/upnp/avtransport_url.hpp"
#include "state/app_state_lock.hpp"
#include "upnp/soap/parsing.hpp"
#include "model/renderer_profile.hpp"

namespace corvane::commands {
namespace {

constexpr std::string_view kPlayLocalNetworkTarget = "corvane_connector_core::play_local_file";
constexpr std::chrono::milliseconds kSettle{300};

using local_file_format_route::LocalFormatRoute;
using play_result::PlayLocalFileResult;
using play_result::SetAvTransportUriOutcome;
using proxy_session::RendererTranscode;

struct DeclaredAudio {
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::uint32_t> bits;
  bool downsample = false;
};

std::string cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

DeclaredAudio declared_audio(const LocalFormatRoute& route, const PlayLocalFileRequest& request, std::uint32_t dsd_rate,
                             bool limited) {
  if (route.transcode == RendererTranscode::DsdToDopWav) return {dsd_rate / 16, 24, false};
  if (route.transcode == RendererTranscode::DsdToPcmFlac) {
    return {route.pcm_rate.value_or(renderer_capabilities::network_dsd_ladder::pcm_rate_for(dsd_rate, std::nullopt, {})),
            24, false};
  }
  const bool hires = request.sample_rate.value_or(0) >= 48001 || request.bit_depth.value_or(0) >= 17;
  if (!route.transcode && limited && hires) return {44100, 16, true};
  DeclaredAudio declared;
  declared.sample_rate = request.sample_rate;
  if (request.bit_depth) declared.bits = *request.bit_depth;
  return declared;
}

struct Rung {
  std::string stream_url;
  std::string document;
};

Result<Rung> prepare_rung(proxy::LanAddress& lan_address, const proxy::BoundPort& bound,
                          proxy::NetworkSessionWatches& watches, const LocalNetworkDelivery& delivery,
                          const LocalFormatRoute& route) {
  const auto& request = *delivery.request;
  const auto& renderer = delivery.renderer;
  auto url = proxy::register_local_file(lan_address, bound, watches, *delivery.sessions, request.file_path, renderer.ip,
                                        delivery.proxy_port, proxy_session::StreamConsumer::Network, route.transcode,
                                        false, route.pcm_rate);
  if (!url) return std::move(url).error();
  Rung rung;
  rung.stream_url = *url;
  CORVANE_LOG_INFO(kPlayLocalNetworkTarget, "[play_local_file] network renderer \u2014 session registered (routing: {})", route.label);
  const bool limited = renderer::device_profile_of(renderer).has(device_profile::DeviceFlag::is_sonos);
  const DeclaredAudio audio = declared_audio(route, request, delivery.dsd_rate, limited);
  if (audio.downsample) {
    CORVANE_LOG_WARN(kPlayLocalNetworkTarget,
                     "[play_local_file] limited renderer '{}' \u2014 hi-res file ({}Hz/{}bit); bytes passthrough, DIDL "
                     "declares 44.1kHz/16-bit",
                     renderer.name, request.sample_rate.value_or(0), request.bit_depth.value_or(0));
  }
  diagnostic_log::log(
      "info", "playback", "DIDL downsample decision",
      nlohmann::json{{"downsample", audio.downsample},
                     {"effective_sr", audio.sample_rate ? nlohmann::json(*audio.sample_rate) : nlohmann::json(nullptr)},
                     {"format_routing", route.label},
                     {"is_dsd_file", delivery.is_dsd},
                     {"reason", audio.downsample ? "limited_renderer_hires" : "passthrough"},
                     {"renderer_advertises_native_dsd", renderer.caps && renderer.caps->advertises_native_dsd},
                     {"serve_mime", route.mime},
                     {"track_sample_rate",
                      request.sample_rate ? nlohmann::json(*request.sample_rate) : nlohmann::json(nullptr)}});
  const auto [mime, protocol_info] = renderer_capabilities::advertised_sink_mime::select_mime_and_protocol(
      route.mime, renderer.caps, renderer.sink_protocols);
  (void)mime;
  std::optional<std::string> cover;
  if (request.artwork_id) {
    const std::string_view trimmed = ascii::trim(*request.artwork_id);
    if (!trimmed.empty()) {
      if (auto built = proxy::build_artwork_url(lan_address, bound, trimmed, renderer.ip, delivery.proxy_port))
        cover = *built;
    }
  }
  transport::DidlItem item;
  item.title = request.title;
  item.artist = request.artist;
  item.album = request.album;
  item.art_url = cover;
  item.protocol_info = protocol_info;
  item.duration_attr = transport::format_duration_attr(request.duration_secs);
  item.stream_url = rung.stream_url;
  item.audio = {audio.sample_rate, audio.bits,
                request.channel_count ? std::optional<std::uint32_t>(*request.channel_count) : std::nullopt};
  if (!route.transcode) item.size = request.file_size;
  rung.document = transport::build_didl_lite(item);
  CORVANE_LOG_INFO(kPlayLocalNetworkTarget, "[play_local_file] DIDL ({}ch): {}", rung.document.size(),
                   log_sanitizer::redact_stream_secrets(cut(rung.document, 500)));
  return rung;
}

Status avt_stop_for_local_play(const control_url::ControlUrlResolver& resolver, const std::string& renderer_id,
                               std::string_view reason) {
  CORVANE_LOG_INFO(kPlayLocalNetworkTarget, "[play_local_file] Stop before SetAVTransportURI ({}) renderer={}", reason, renderer_id);
  auto stopped = resolver.avtransport(renderer_id).stop();
  if (!stopped) return std::move(stopped).error();
  return {};
}

// Stops a busy renderer that needs it before the new URI; the change from PCM to DSD gets
// the renderer's resync delay on top of the settle time.
Status play_local_prepare_bridge_renderer(const SharedState& state, const LocalNetworkDelivery& delivery,
                                          const control_url::ControlUrlResolver& resolver,
                                          const play_wire::PlayWire& wire, const std::string& control_url) {
  const auto& renderer = delivery.renderer;
  std::optional<std::string> previous_path;
  std::uint32_t resync_delay_ms = 0;
  {
    auto guard = lock_state_for_transport(*state);
    if (!guard) return std::move(guard).error();
    if (const auto session = (**guard).local_playback_sessions.find(renderer.id);
        session != (**guard).local_playback_sessions.end()) {
      previous_path = session->second.file_path;
    }
    if (const auto found = (**guard).renderers.find(renderer.id); found != (**guard).renderers.end()) {
      resync_delay_ms = found->second.resync_delay_ms;
    }
  }
  const bool pcm_to_dsd = delivery.is_dsd && previous_path && !dsd_demuxer::is_dsd_path_str(*previous_path);
  const auto profile = renderer::device_profile_of(renderer);
  if (profile.has(device_profile::DeviceFlag::breaks_on_stop_before_set)) {
    CORVANE_LOG_DEBUG(kPlayLocalNetworkTarget, "[play_local_file] skip pre-Stop \u2014 renderer breaks on Stop SOAP (#984)");
    return {};
  }
  if (!profile.has(device_profile::DeviceFlag::needs_stop_before_set_uri)) return {};
  const auto state_text = wire.transport_state(control_url);
  if (!state_text) {
    CORVANE_LOG_DEBUG(kPlayLocalNetworkTarget, "[play_local_file] skip pre-Stop \u2014 GetTransportInfo unavailable: {}",
                      state_text.error().message);
    return {};
  }
  if (*state_text != "PLAYING" && *state_text != "TRANSITIONING") {
    CORVANE_LOG_DEBUG(kPlayLocalNetworkTarget, "[play_local_file] skip pre-Stop \u2014 transport state={}", *state_text);
    return {};
  }
  if (!avt_stop_for_local_play(resolver, renderer.id, "busy-renderer")) return {};
  auto settle = kSettle;
  if (pcm_to_dsd && resync_delay_ms > 0) {
    CORVANE_LOG_INFO(kPlayLocalNetworkTarget, "[play_local_file] PCM\u2192DSD switch \u2014 extra resync {}ms after Stop",
                     resync_delay_ms);
    settle += std::chrono::milliseconds(resync_delay_ms);
  }
  (void)wire.pause(settle);
  return {};
}

Status play_local_set_av_transport_uri(const LocalNetworkDelivery& delivery, const control_url::ControlUrlResolver& resolver,
                                       const play_wire::PlayWire& wire, const Rung& rung) {
  const auto& renderer = delivery.renderer;
  const auto escaped_document = transport::xml_escape(rung.document);
  auto set = resolver.avtransport(renderer.id).set_av_transport_uri(rung.stream_url, escaped_document);
  if (set) return {};
  const std::string error = set.error().message;
  const auto error_class = soap::classify_playback_error(error);
  if (error_class == soap::PlaybackErrorClass::Transient ||
      !renderer::device_profile_of(renderer).has(device_profile::DeviceFlag::needs_stop_before_set_uri)) {
    return fail(error);
  }
  CORVANE_LOG_INFO(kPlayLocalNetworkTarget, "[play_local_file] SetAVTransportURI fault ({}) \u2014 Stop then one retry",
                   soap::to_text(error_class));
  if (auto stopped = avt_stop_for_local_play(resolver, renderer.id, "set-uri-fault-retry"); !stopped) return stopped;
  if (!wire.pause(kSettle)) return fail(std::string(kHttpCancelledText));
  auto again = resolver.avtransport(renderer.id).set_av_transport_uri(rung.stream_url, escaped_document);
  if (!again) return std::move(again).error();
  return {};
}

Status play_after_set_av_transport_uri(const LocalNetworkDelivery& delivery, const control_url::ControlUrlResolver& resolver,
                                       const play_wire::PlayWire& wire, playback::PlayDiagnostics* listener,
                                       const proxy::ProxyRuntime& proxy, std::string control_url, const Rung& rung) {
  const auto& renderer = delivery.renderer;
  if (auto recorded = resolver.read_renderer_avt_url(renderer.id); recorded && !recorded->empty()) {
    control_url = *recorded;
  }
  const auto sequence = play_confirm_wait::play_sequence_on(wire, listener, proxy);
  sequence.wait_for_uri_loaded(control_url);
  if (renderer::device_profile_of(renderer).has(device_profile::DeviceFlag::breaks_on_play_soap)) {
    CORVANE_LOG_INFO(kPlayLocalNetworkTarget, "[play_local_file] skip Play \u2014 renderer auto-starts on SetAVTransportURI");
  } else {
    Status played;
    if (auto answer = wire.avtransport(control_url).play(); !answer) {
      played = std::move(answer).error();
      if (soap::names_upnp_fault(played.error().message, "701")) played = sequence.upnp_play_with_retry(control_url);
    }
    if (!played) {
      CORVANE_LOG_INFO(kPlayLocalNetworkTarget, "[play_local_file] Play FAILED: {}", played.error().message);
      return fail(fmt::format("Play failed: {}", played.error().message));
    }
    CORVANE_LOG_INFO(kPlayLocalNetworkTarget, "[play_local_file] Play OK");
  }
  const soap::RendererIdentity identity{renderer.name, renderer::device_profile_of(renderer)};
  return sequence.confirm_upnp_play_started(control_url, rung.stream_url, rung.document, identity);
}

// The renderer now plays the file; `rung`, when given, is the URI and DIDL it was handed. False,
// with nothing recorded, when a newer play of the renderer has started meanwhile.
bool record_local_success(const SharedState& state, const LocalNetworkDelivery& delivery, const Rung* rung) {
  const auto& request = *delivery.request;
  auto guard = lock_state_for_transport(*state);
  if (!guard) {
    CORVANE_LOG_WARN(kPlayLocalNetworkTarget, "[play_local_file] bookkeeping after play skipped: {}", guard.error().message);
    return delivery.is_current();
  }
  if (!delivery.is_current()) return false;
  auto& inner = **guard;
  if (const auto found = inner.renderers.find(delivery.renderer.id); rung != nullptr && found != inner.renderers.end()) {
    found->second.last_uri = rung->stream_url;
    found->second.last_uri_metadata = transport::xml_escape(rung->document);
  }
  inner.active_renderer_id = delivery.renderer.id;
  inner.local_playback_sessions[delivery.renderer.id] =
      state::LocalPlaybackSession{request.file_path, request.title, request.artist, request.album, request.duration_secs};
  return true;
}

PlayLocalFileResult superseded_local_play(NetworkPlayEnding ending) {
  playback_diag_log_final(false, ending.stream_url, std::string(kSupersededText));
  ending.success = false;
  ending.error = std::string(kSupersededText);
  ending.network_format_label.reset();
  return finalize_network_play_result(ending);
}

// A play the renderer took: its bookkeeping, the transport monitor and the proxy's watch of the
// stream, unless a newer play of the renderer took over meanwhile.
PlayLocalFileResult finish_local_success(playback::PlaybackAreas& areas, const SharedState& state,
                                         const LocalNetworkDelivery& delivery, NetworkPlayEnding ending,
                                         const Rung* rung) {
  const auto& renderer = delivery.renderer;
  if (!record_local_success(state, delivery, rung)) return superseded_local_play(std::move(ending));
  if (auto* advance = areas.advance()) advance->note_last_playback_session(renderer.id, renderer.name, renderer.transport_type);
  if (auto* monitors = areas.monitors()) {
    monitors->arm_transport_monitor_for_renderer(state, renderer, delivery.request->duration_secs, "play_local_file");
  }
  playback_diag_log_final(true, ending.stream_url, std::nullopt);
  ending.success = true;
  ending.fetch_report = delivery.fetch_report;
  watch_network_play_fetch(proxy::runtime_of(*state), areas.fetch_report_listener(), ending);
  return finalize_network_play_result(ending);
}

}  // namespace

Result<PlayLocalFileResult> play_local_file_on_network_renderer(playback::PlaybackAreas& areas,
                                                                const SharedState& state,
                                                                const LocalNetworkDelivery& delivery) {
  const auto& renderer = delivery.renderer;
  play_wire::PlayWire wire = play_wire::with_program_clients(delivery.context->wire, *state);
  control_url::ControlUrlServices services;
  services.cancellation = wire.cancellation;
  if (wire.send) {
    services.send_action = [wire](const std::string& url, std::string_view action, std::string_view arguments) {
      return wire.avt_action(url, action, arguments);
    };
  }
  const control_url::ControlUrlResolver resolver(state, areas.control_url_network(), services);
  NetworkPlayEnding ending;
  ending.transport_label = delivery.network_label;
  ending.renderer_ip = renderer.ip;
  ending.renderer_name = renderer.name;

  auto control_url = resolver.ensure_renderer_avt_url(renderer.id);
  if (!control_url) {
    playback_diag_log_final(false, std::string(), control_url.error().message);
    ending.error = control_url.error().message;
    return finalize_network_play_result(ending);
  }
  if (auto* monitors = areas.monitors()) monitors->abort_all_transport_monitors(state, "play_local_file URI load");
  std::vector<std::string> tried_labels;
  for (std::size_t index = 0; index < delivery.routes.size(); ++index) {
    const auto& route = delivery.routes[index];
    auto rung = prepare_rung(*proxy::runtime_of(*state).lan_address, *proxy::runtime_of(*state).bound_port,
                             *proxy::runtime_of(*state).session_watches, delivery, route);
    if (!rung) return std::move(rung).error();
    ending.stream_url = rung->stream_url;
    if (auto prepared = play_local_prepare_bridge_renderer(state, delivery, resolver, wire, *control_url); !prepared) {
      return std::move(prepared).error();
    }
    const std::string control_host_text = playback_diag_trunc(*control_url, 120);
    const auto stream_host = proxy::stream_url_host(rung->stream_url);
    std::optional<SetAvTransportUriOutcome> outcome;
    std::string message;
    if (auto set = play_local_set_av_transport_uri(delivery, resolver, wire, *rung); !set) {
      const std::string& error = set.error().message;
      CORVANE_LOG_INFO(kPlayLocalNetworkTarget, "[play_local_file] SetAVTransportURI FAILED: {}", error);
      const std::string status = classify_soap_error(error);
      diagnostic_log::log("info", "playback", "SetAVTransportURI FAILED",
                          nlohmann::json{{"control_url", control_host_text},
                                         {"response_truncated", playback_diag_trunc(error, 200)},
                                         {"status", status},
                                         {"stream_uri_host", stream_host ? nlohmann::json(*stream_host) : nlohmann::json(nullptr)}});
      outcome = SetAvTransportUriOutcome{status, playback_diag_trunc(error, 200)};
      message = fmt::format("SetAVTransportURI failed: {}", error);
    } else {
      CORVANE_LOG_INFO(kPlayLocalNetworkTarget, "[play_local_file] SetAVTransportURI OK serve_mime={} proxy_is_dsd={}", route.mime,
                       delivery.is_dsd);
      relay_evidence::write_line("[play_local_file] SetAVTransportURI OK");
      diagnostic_log::log("info", "playback", "SetAVTransportURI OK",
                          nlohmann::json{{"control_url", control_host_text},
                                         {"status", "ok"},
                                         {"stream_uri_host", stream_host ? nlohmann::json(*stream_host) : nlohmann::json(nullptr)}});
      outcome = SetAvTransportUriOutcome{"ok", std::nullopt};
      if (auto played = play_after_set_av_transport_uri(delivery, resolver, wire, areas.diagnostics(), proxy::runtime_of(*state), *control_url,
                                                        *rung); !played) {
        message = played.error().message;
      } else {
        if (delivery.is_dsd && route.dsd_rung) {
          (void)renderer_capabilities::network_dsd_ladder::persist_successful_rung(*state, renderer.id, *route.dsd_rung);
        }
        ending.set_av_transport_uri = outcome;
        ending.network_format_label = renderer_capabilities::network_dsd_in_play_ladder::now_playing_format_label(route, delivery.dsd_rate);
        return finish_local_success(areas, state, delivery, std::move(ending), &*rung);
      }
    }
    ending.set_av_transport_uri = outcome;
    // A newer play cancelled this one's requests: no rung is left to try.
    if (!delivery.is_current()) return superseded_local_play(std::move(ending));
    playback_diag_log_final(false, rung->stream_url, message);
    ending.error = message;
    if (auto final_result = network_dsd_ladder_fail_or_continue(delivery.is_ladder, index, delivery.routes.size(),
                                                                tried_labels, route, ending)) {
      return *final_result;
    }
  }
  ending.error = renderer_capabilities::network_dsd_ladder::all_rungs_failed_message(tried_labels);
  return finalize_network_play_result(ending);
}

Result<PlayLocalFileResult> play_local_file_on_bluos_player(playback::PlaybackAreas& areas, const SharedState& state,
                                                            const LocalNetworkDelivery& delivery) {
  const auto& request = *delivery.request;
  const auto& renderer = delivery.renderer;
  const auto& route = delivery.routes.front();
  auto url = proxy::register_local_file(*proxy::runtime_of(*state).lan_address, *proxy::runtime_of(*state).bound_port,
                                        *proxy::runtime_of(*state).session_watches, *delivery.sessions, request.file_path,
                                        renderer.ip, delivery.proxy_port, proxy_session::StreamConsumer::Network,
                                        route.transcode, false, route.pcm_rate);
  if (!url) return std::move(url).error();
  CORVANE_LOG_INFO(kPlayLocalNetworkTarget, "[play_local_file] BluOS player '{}' \u2014 session registered (routing: {})",
                   renderer.name, route.label);
  NetworkPlayEnding ending;
  ending.stream_url = *url;
  ending.transport_label = delivery.network_label;
  ending.renderer_ip = renderer.ip;
  ending.renderer_name = renderer.name;
  if (auto played = areas.bluos()->bluos_play_url(renderer.ip, *url, request.title, request.artist, request.album,
                                                  std::nullopt);
      !played) {
    if (!delivery.is_current()) return superseded_local_play(std::move(ending));
    playback_diag_log_final(false, *url, played.error().message);
    ending.error = played.error().message;
    return finalize_network_play_result(ending);
  }
  return finish_local_success(areas, state, delivery, std::move(ending), nullptr);
}

}  // namespace corvane::commands
