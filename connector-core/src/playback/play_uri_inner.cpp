#include <fmt/format.h>

#include "logging/log_sanitizer.hpp"
#include "logging/logging.hpp"
#include "playback/transport_advance_guard.hpp"
#include "proxy/listener.hpp"
#include "proxy/streams.hpp"
#include "playback/play_local_network_result.hpp"
#include "playback/playback_areas.hpp"
#include "playback/play_uri.hpp"
#include "playback/playback_resolve.hpp"
#include "playback/post_play_seek.hpp"
#include "playback/transport.hpp"
#include "proxy/port_state.hpp"
#include "renderers/renderer_driver.hpp"
#include "renderers/openhome/openhome_playlist.hpp"
#include "model/renderer_profile.hpp"
#include "state/app_state_lock.hpp"

namespace corvane::commands {
namespace {

constexpr std::string_view kPlayUriInnerTarget = "corvane_connector_core::play_uri_inner";

struct Snapshot {
  renderer::Renderer renderer;
  std::shared_ptr<PoisonMutex<state::ProxySessionMap>> sessions;
  std::shared_ptr<PoisonMutex<std::optional<std::string>>> tunnel_url;
  std::uint16_t proxy_port = 0;
};

std::string or_empty_mark(const std::string& text) { return text.empty() ? std::string("EMPTY") : text; }

std::string cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

std::string control_url_now(const SharedState& state, const std::string& renderer_id) {
  auto locked = state->lock();
  if (!locked) return {};
  const auto found = (*locked)->renderers.find(renderer_id);
  return found == (*locked)->renderers.end() ? std::string() : found->second.control_url;
}

void set_current_renderer(const SharedState& state, const std::string& renderer_id,
                          const playback_strategy::PlayRun& run) {
  if (!run.is_current()) return;
  auto locked = state->lock();
  if (locked) (*locked)->active_renderer_id = renderer_id;
}

void note_last_session(playback::PlaybackAreas& areas, const renderer::Renderer& renderer) {
  if (auto* advance = areas.advance()) {
    advance->note_last_playback_session(renderer.id, renderer.name, renderer.transport_type);
  }
}

Status play_exclusive(playback::PlaybackAreas& areas, const SharedState& state, const PlayUriRequest& request,
                      const playback_strategy::PlayRun& run) {
  renderer::Renderer record;
  {
    auto locked = state->lock();
    if (!locked) return locked.error();
    const auto found = (*locked)->renderers.find(request.renderer_id);
    if (found == (*locked)->renderers.end()) return fail(fmt::format("Renderer {} not found", request.renderer_id));
    record = found->second;
  }
  CORVANE_LOG_INFO(kPlayUriInnerTarget, "[play_uri_inner] local-native exclusive path for '{}' \u2014 skipping UPnP", record.name);
  if (areas.exclusive_output() == nullptr) return fail(std::string(playback::kExclusiveUnavailable));
  const std::uint32_t rate = request.format_id == 27 ? 192000 : request.format_id == 18 ? 96000 : 44100;
  const std::uint32_t bits = rate == 44100 ? 16 : 24;
  if (auto played = areas.exclusive_output()->exclusive_play_url(state, record, request.uri, rate, bits, false); !played) {
    return played;
  }
  set_current_renderer(state, request.renderer_id, run);
  note_last_session(areas, record);
  return {};
}

Status play_openhome(playback::PlaybackAreas& areas, const SharedState& state, const PlayUriRequest& request,
                     const Snapshot& snapshot,
                     const std::string& playlist_url, const playback_strategy::PlayRun& run) {
  const auto& renderer = snapshot.renderer;
  CORVANE_LOG_INFO(kPlayUriInnerTarget, "[play_uri_inner] Taking OPENHOME path for '{}' \u2192 {}", renderer.name, playlist_url);
  const proxy::BoundPort& bound = *proxy::runtime_of(*state).bound_port;
  const std::uint16_t port = proxy::effective_proxy_port(bound, snapshot.proxy_port);
  std::string stream_url = request.uri;
  if (request.uri.starts_with("https://") && port != 0) {
    if (auto local = resolve_own_tunnel_to_local_file(*proxy::runtime_of(*state).lan_address, bound,
                                                      *proxy::runtime_of(*state).session_watches, *snapshot.sessions,
                                                      request.uri, renderer.ip, port, snapshot.tunnel_url)) {
      CORVANE_LOG_INFO(kPlayUriInnerTarget, "[OpenHome] Own-tunnel shortcut (no double-hop)");
      stream_url = *local;
    } else {
      const auto context = proxy::network_fetch_report_context_from_fields(
          bound, renderer.name, renderer.ip, renderer.manufacturer, renderer.model, renderer.transport_type,
          renderer.id, renderer.control_url, port, corvane::renderer::device_profile_of(renderer));
      auto registered = proxy::register_stream(proxy::runtime_of(*state), areas.fetch_report_listener(), snapshot.sessions, request.uri, renderer.ip, port, context);
      if (!registered) return std::move(registered).error();
      CORVANE_LOG_INFO(kPlayUriInnerTarget, "[OpenHome] HTTPS\u2192HTTP proxy: {}", log_sanitizer::redact_stream_secrets(*registered));
      stream_url = *registered;
    }
  }
  transport::DidlItem item;
  item.title = request.title;
  item.artist = request.artist;
  item.album = request.album;
  item.art_url = request.art_url;
  item.protocol_info = "http-get:*:audio/flac:*";
  item.stream_url = stream_url;
  item.audio = transport::resolve_stream_didl_audio_specs(request.format_id);
  const std::string didl = transport::build_didl_lite(item);
  CORVANE_LOG_INFO(kPlayUriInnerTarget, "[play_uri_inner:openhome] DIDL ({}ch): {}", didl.size(),
                   log_sanitizer::redact_stream_secrets(cut(didl, 500)));
  proxy::runtime_of(*state).handed_streams->hand(renderer.id, stream_url);
  if (auto played = openhome::play_single_track(playlist_url, stream_url, didl, run.wire.cancellation); !played) {
    return fail(fmt::format("OpenHome playback failed: {}", played.error().message));
  }
  if (request.start_seconds && *request.start_seconds >= 2 && !run.wire.cancelled()) {
    CORVANE_LOG_INFO(kPlayUriInnerTarget, "[OpenHome] Seeking to {}s after play", *request.start_seconds);
    if (auto sought = openhome::playlist_seek_second(playlist_url, *request.start_seconds, run.wire.cancellation);
        !sought) {
      CORVANE_LOG_WARN(kPlayUriInnerTarget, "[OpenHome] Seek failed: {}", sought.error().message);
    }
  }
  set_current_renderer(state, request.renderer_id, run);
  note_last_session(areas, renderer);
  return {};
}

Status play_bluos(playback::PlaybackAreas& areas, const PlayUriRequest& request, const Snapshot& snapshot,
                  std::uint16_t proxy_port) {
  const auto& renderer = snapshot.renderer;
  CORVANE_LOG_INFO(kPlayUriInnerTarget, "[play_uri_inner] Taking BLUESOUND path for '{}' \u2192 {}", renderer.name, renderer.ip);
  CORVANE_LOG_INFO(kPlayUriInnerTarget, "[BS:DIAG] renderer_id='{}'  renderer_name='{}'  ip={}  proxy_port={}  FORCE_DIRECT={}",
                   renderer.id, renderer.name, renderer.ip, proxy_port, true);
  if (areas.bluos() == nullptr) return fail(std::string(playback::kBluosUnavailable));
  if (auto cleared = areas.bluos()->bluos_clear_queue(renderer.ip); !cleared) {
    CORVANE_LOG_DEBUG(kPlayUriInnerTarget, "Bluesound queue clear non-critical: {}", cleared.error().message);
  } else {
    CORVANE_LOG_INFO(kPlayUriInnerTarget, "[play_uri_inner] Bluesound queue cleared for '{}'", renderer.name);
  }
  // The player fetches the stream itself, never through the proxy.
  CORVANE_LOG_INFO(kPlayUriInnerTarget, "[BS:DIAG] URL_TYPE=FORCE_DIRECT \u2014 raw Qobuz URL, no proxy, no rewrite");
  CORVANE_LOG_INFO(kPlayUriInnerTarget, "[BS:DIAG] original_uri prefix: {}",
                   log_sanitizer::redact_stream_secrets(cut(request.uri, 50)));
  CORVANE_LOG_INFO(kPlayUriInnerTarget, "[BS:DIAG] effective_url prefix: {}",
                   log_sanitizer::redact_stream_secrets(cut(request.uri, 60)));
  if (auto played = areas.bluos()->bluos_play_url(renderer.ip, request.uri, request.title, request.artist, request.album,
                                               request.art_url);
      !played) {
    return played;
  }
  if (request.start_seconds && *request.start_seconds >= 2) {
    CORVANE_LOG_INFO(kPlayUriInnerTarget, "play_uri: Bluesound seek to {}s after play confirmed", *request.start_seconds);
    if (auto sought = areas.bluos()->bluos_seek(renderer.ip, *request.start_seconds); !sought) {
      CORVANE_LOG_WARN(kPlayUriInnerTarget, "play_uri: Bluesound seek failed: {}", sought.error().message);
    }
  }
  note_last_session(areas, renderer);
  return {};
}

Status play_upnp(playback::PlaybackAreas& areas, const SharedState& state, const PlayUriRequest& request,
                 const Snapshot& snapshot,
                 const playback_strategy::PlayRun& run) {
  const auto& renderer = snapshot.renderer;
  playback_strategy::TrackParams track{request.uri,         request.title,         request.artist,
                                       request.album,       request.art_url,       request.start_seconds,
                                       request.format_id,   request.duration_secs};
  auto success = playback_strategy::attempt_play_with_retry(state, request.renderer_id, track, run);
  if (!success) return std::move(success).error();
  CORVANE_LOG_INFO(kPlayUriInnerTarget, "[play_uri_inner] retry engine succeeded: {}", *success);
  if (run.is_current()) note_last_session(areas, renderer);
  post_play_seek::post_play_seek_if_settled(run.wire, request.start_seconds,
                                            control_url_now(state, request.renderer_id),
                                            corvane::renderer::device_profile_of(renderer), renderer.name);
  if (const auto reason = transport_advance_guard::parse_set_uri_suppressed_reason(*success)) {
    CORVANE_LOG_INFO(kPlayUriInnerTarget,
                     "[play_uri_inner] SUCCESS \u2014 renderer '{}' ({}) SetURI skipped after current-URI equality "
                     "verified reason={} (strategy: {})",
                     renderer.name, request.renderer_id, *reason, *success);
    return {};
  }
  const std::string control_url = control_url_now(state, request.renderer_id);
  const auto winner = playback_strategy::winning_strategy(*success);
  if (control_url.empty()) {
    CORVANE_LOG_INFO(kPlayUriInnerTarget, "[play_uri_inner] SUCCESS \u2014 renderer '{}' ({}) (strategy: {})", renderer.name,
                     request.renderer_id, *success);
  } else if (winner && playback_strategy::is_upnp_rung(*winner) && !request.start_seconds) {
    // A UPnP rung wins only on the confirmation's PLAYING answer, and nothing was sent since.
    CORVANE_LOG_INFO(kPlayUriInnerTarget, "[play_uri_inner] SUCCESS \u2014 renderer '{}' ({}) GetTransportInfo={} (strategy: {})",
                     renderer.name, request.renderer_id, "PLAYING", *success);
  } else if (auto state_text = run.wire.transport_state(control_url)) {
    CORVANE_LOG_INFO(kPlayUriInnerTarget, "[play_uri_inner] SUCCESS \u2014 renderer '{}' ({}) GetTransportInfo={} (strategy: {})",
                     renderer.name, request.renderer_id, *state_text, *success);
  } else {
    CORVANE_LOG_WARN(kPlayUriInnerTarget,
                     "[play_uri_inner] SUCCESS \u2014 renderer '{}' ({}) strategy: {} (GetTransportInfo unavailable: {})",
                     renderer.name, request.renderer_id, *success, state_text.error().message);
  }
  return {};
}

}  // namespace

Status play_uri_inner(playback::PlaybackAreas& areas, const SharedState& state, const PlayUriRequest& request,
                      const playback_strategy::PlayRun& run) {
  CORVANE_LOG_INFO(kPlayUriInnerTarget, "[play_uri_inner] START renderer_id={}, uri={}", request.renderer_id,
                   log_sanitizer::redact_stream_secrets(request.uri));
  Snapshot snapshot;
  {
    auto locked = state->lock();
    if (!locked) return locked.error();
    const auto found = (*locked)->renderers.find(request.renderer_id);
    if (found == (*locked)->renderers.end()) {
      CORVANE_LOG_WARN(kPlayUriInnerTarget, "[play_uri_inner] EARLY EXIT: renderer {} not found in state", request.renderer_id);
      return fail(fmt::format("Renderer {} not found", request.renderer_id));
    }
    snapshot.renderer = found->second;
    snapshot.sessions = (*locked)->proxy_sessions;
    snapshot.tunnel_url = (*locked)->tunnel_url;
    snapshot.proxy_port = (*locked)->proxy_port;
  }
  auto& renderer = snapshot.renderer;
  CORVANE_LOG_INFO(kPlayUriInnerTarget,
                   "[play_uri_inner] Found renderer: name='{}', transport_type='{}', avt_url='{}', oh_playlist='{}', "
                   "can_play={}, ip={}",
                   renderer.name, renderer.transport_type, or_empty_mark(renderer.control_url),
                   or_empty_mark(renderer.openhome_playlist_url), renderer.can_play, renderer.ip);
  CORVANE_LOG_INFO(kPlayUriInnerTarget, "[play_uri_inner] manufacturer='{}', model='{}', sink_protocols={}", renderer.manufacturer,
                   renderer.model, renderer.sink_protocols.size());
  CORVANE_LOG_INFO(kPlayUriInnerTarget, "play_uri: title={} artist={} format_id={} duration={}s", request.title, request.artist,
                   request.format_id, request.duration_secs);

  const renderer_driver::PlayRoad road = renderer_driver::driver_of(renderer).play_road();
  if (road == renderer_driver::PlayRoad::exclusive_output) {
    return play_exclusive(areas, state, request, run);
  }
  if (renderer.control_url.empty() && renderer.openhome_playlist_url.empty() && road != renderer_driver::PlayRoad::bluos) {
    playback_resolve::ResolveRequest resolve;
    resolve.renderer_id = request.renderer_id;
    resolve.urls = {renderer.control_url, renderer.openhome_playlist_url, renderer.transport_type};
    resolve.discovered_transport = renderer.transport_type;
    resolve.name = renderer.name;
    resolve.ip = renderer.ip;
    resolve.raat_port = renderer.raat_port;
    resolve.caller_label = "[play_uri_inner]";
    resolve.profile = corvane::renderer::device_profile_of(renderer);
    auto urls = playback_resolve::resolve_missing_playback_endpoints(areas, state, std::move(resolve));
    if (!urls) return std::move(urls).error();
    renderer.control_url = urls->control_url;
    renderer.openhome_playlist_url = urls->openhome_playlist_url;
    corvane::renderer::set_transport_type(renderer, urls->transport_type);
  }
  if (!renderer.openhome_playlist_url.empty() && renderer.control_url.empty()) {
    return play_openhome(areas, state, request, snapshot, renderer.openhome_playlist_url, run);
  }
  if (renderer_driver::driver_of(renderer).play_road() == renderer_driver::PlayRoad::bluos) {
    proxy::runtime_of(*state).handed_streams->hand(request.renderer_id, request.uri);
    return play_bluos(areas, request, snapshot,
                      proxy::effective_proxy_port(*proxy::runtime_of(*state).bound_port, snapshot.proxy_port));
  }
  return play_upnp(areas, state, request, snapshot, run);
}

}  // namespace corvane::commands
