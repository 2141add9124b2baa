#include "playback/strategy_execution.hpp"

#include <fmt/format.h>

#include "playback/playback_areas.hpp"
#include "proxy/listener.hpp"
#include "playback/playback_upnp_didl.hpp"
#include "playback/set_and_play.hpp"
#include "playback/transport.hpp"
#include "proxy/streams.hpp"
#include "renderers/capabilities/linkplay_aac.hpp"
#include "renderers/openhome/openhome_playlist.hpp"
#include "model/renderer_profile.hpp"
#include "state/app_state_lock.hpp"
#include "playback/playback_runtime.hpp"

namespace corvane::playback_strategy {
namespace {

std::string full_metadata(const TrackParams& track, const ResolvedUrls& resolved, const std::string& url,
                          std::string protocol_info, std::string duration_attr) {
  transport::DidlItem item;
  item.title = track.title;
  item.artist = track.artist;
  item.album = track.album;
  item.art_url = track.art_url;
  item.protocol_info = std::move(protocol_info);
  item.duration_attr = std::move(duration_attr);
  item.stream_url = url;
  item.audio = transport::resolve_stream_didl_audio_specs(resolved.format_id);
  return transport::build_didl_lite(item);
}

Result<std::string> register_lpcm_stream(const renderer::Renderer& renderer, const ResolvedUrls& resolved,
                                         app_state_lock::AppStateLock& state) {
  const auto transcode = linkplay_aac::lpcm_transcode_for_source(resolved.format_id, resolved.direct_url);
  if (!resolved.direct_url.starts_with("http://") && !resolved.direct_url.starts_with("https://")) {
    return resolved.stream_url;
  }
  // A conversion the proxy cannot make would reach the renderer as a failed fetch; the rung
  // fails at once instead.
  if (transcode && !proxy::can_serve_transcode(*transcode, true)) {
    return fail(fmt::format("format conversion {} is not one the proxy makes for a network stream",
                            audio::debug_text(*transcode)));
  }
  std::shared_ptr<PoisonMutex<state::ProxySessionMap>> sessions;
  {
    auto locked = state.lock();
    sessions = (*locked)->proxy_sessions;
  }
  return proxy::register_stream(proxy::runtime_of(state), state.playback().fetch_report_listener(), sessions, resolved.direct_url, renderer.ip, resolved.proxy_port,
                                resolved.fetch_report, transcode);
}

}  // namespace

Result<RungDelivery> execute_strategy(const play_wire::PlayWire& wire, PlaybackStrategy strategy,
                                      const renderer::Renderer& renderer, const TrackParams& track,
                                      const ResolvedUrls& resolved, const PlayDeliveryContext& context,
                                      app_state_lock::AppStateLock& state) {
  const std::string_view mime = default_mime_for_format(resolved.format_id);
  RungDelivery delivery;
  delivery.uri = playback_upnp_didl::stream_url_for_strategy(strategy, resolved.direct_url, resolved.stream_url);
  switch (strategy) {
    case PlaybackStrategy::FullMetadataProxied:
    case PlaybackStrategy::FullMetadataDirectUrl:
      delivery.metadata = full_metadata(track, resolved, delivery.uri, resolved.protocol_info, resolved.duration_attr);
      break;
    case PlaybackStrategy::WildcardProtocolProxied:
      delivery.metadata = full_metadata(
          track, resolved, delivery.uri,
          playback_upnp_didl::has_three_fields(resolved.protocol_info) ? resolved.protocol_info
                                                                       : fmt::format("http-get:*:{}:*", mime),
          resolved.duration_attr);
      break;
    case PlaybackStrategy::SimpleMetadataProxied:
      delivery.metadata = playback_upnp_didl::simple_didl_for_resolved(track.title, delivery.uri, resolved);
      break;
    case PlaybackStrategy::BareUriProxied: break;
    case PlaybackStrategy::LpcmWavProxied: {
      auto lpcm_url = register_lpcm_stream(renderer, resolved, state);
      if (!lpcm_url) return std::move(lpcm_url).error();
      ResolvedUrls lpcm = resolved;
      lpcm.stream_url = *lpcm_url;
      delivery.uri = *lpcm_url;
      delivery.metadata = playback_upnp_didl::build_upnp_didl_for_strategy(strategy, track, lpcm, "1");
      break;
    }
    case PlaybackStrategy::OpenHomePlaylist: {
      if (renderer.openhome_playlist_url.empty()) return fail("No OpenHome playlist URL");
      delivery.uri = resolved.stream_url;
      delivery.metadata = full_metadata(track, resolved, delivery.uri, "http-get:*:audio/flac:*", "");
      proxy::runtime_of(state).handed_streams->hand(renderer.id, delivery.uri);
      if (auto played = openhome::play_single_track(renderer.openhome_playlist_url, delivery.uri, delivery.metadata,
                                                    wire.cancellation);
          !played) {
        return fail(fmt::format("OpenHome playback failed: {}", played.error().message));
      }
      return delivery;
    }
    case PlaybackStrategy::BluesoundHttp: {
      auto& areas = state.playback();
      if (areas.bluos() == nullptr) return fail(std::string(playback::kBluosUnavailable));
      delivery.uri = resolved.stream_url;
      if (wire.cancelled()) return fail(std::string(kHttpCancelledText));
      proxy::runtime_of(state).handed_streams->hand(renderer.id, delivery.uri);
      if (auto played = areas.bluos()->bluos_play_url(renderer.ip, delivery.uri, track.title, track.artist, track.album,
                                                   track.art_url);
          !played) {
        return std::move(played).error();
      }
      return delivery;
    }
  }
  proxy::proxy_fetch_telemetry::note_strategy_proxy_session(proxy::runtime_of(state).last_strategy_session, delivery.uri);
  SetAndPlayRequest request;
  request.previous_stream_url = context.last_uri;
  request.setnext_queued = context.setnext_queued;
  request.control_url = renderer.control_url;
  request.uri = delivery.uri;
  request.metadata = delivery.metadata;
  request.renderer_id = renderer.id;
  request.name = renderer.name;
  request.manufacturer = renderer.manufacturer;
  request.profile = corvane::renderer::device_profile_of(renderer);
  request.format_id = resolved.format_id;
  request.resync_delay_ms = renderer.resync_delay_ms;
  request.plain_protocol_info = resolved.plain_protocol_info;
  request.is_denon_heos = resolved.is_denon_heos;
  auto action = execute_upnp_set_and_play(wire, state.playback().diagnostics(), proxy::runtime_of(state),
                                          playback::runtime_of(state).last_play_formats,
                                          request);
  if (!action) return std::move(action).error();
  delivery.action = std::move(*action);
  return delivery;
}

}  // namespace corvane::playback_strategy
