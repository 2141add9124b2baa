#include "transport/local_setnext_delivery.hpp"

#include <cctype>

#include <fmt/format.h>

#include "logging/logging.hpp"
#include "playback/play_file_probe.hpp"
#include "playback/transport.hpp"
#include "renderers/capabilities/advertised_sink_mime.hpp"
#include "renderers/capabilities/local_file_format_route.hpp"
#include "model/renderer_profile.hpp"
#include "proxy/listener.hpp"
#include "renderers/capabilities/verified_device_formats.hpp"

namespace corvane::local_setnext_delivery {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::set_next_uri";

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

std::optional<std::string> art_url_for(proxy::LanAddress& lan_address, const proxy::BoundPort& bound,
                                       const std::optional<std::string>& art, const renderer::Renderer& renderer,
                                       std::uint16_t port) {
  if (!art) return std::nullopt;
  const std::string_view value = trimmed(*art);
  if (value.empty()) return std::nullopt;
  if (value.starts_with("http://") || value.starts_with("https://")) return std::string(value);
  auto built = proxy::build_artwork_url(lan_address, bound, value, renderer.ip, port);
  if (!built) return std::nullopt;
  return std::move(*built);
}

}  // namespace

bool is_local_file_path(std::string_view text) {
  text = trimmed(text);
  if (text.empty()) return false;
  if (text.size() > 6 && text.starts_with("http://")) return false;
  if (text.size() > 7 && text.starts_with("https://")) return false;
  if (text.starts_with("file://")) return true;
  return text.starts_with('/');
}

std::string normalize_local_file_path(std::string_view text) {
  text = trimmed(text);
  if (text.size() >= 7 && text.starts_with("file://")) text.remove_prefix(7);
  return std::string(text);
}

Result<playback_strategy::UpnpDelivery> build_local_setnext_delivery(
    const renderer::Renderer& renderer, const LocalTrack& track, const app_state_lock::AppStateLock& state,
    const std::shared_ptr<PoisonMutex<state::ProxySessionMap>>& sessions, std::uint16_t port) {
  const std::string path = normalize_local_file_path(track.uri);
  // The page names the file: it must be one of the library's, as for a play.
  if (auto outside = commands::outside_library_error(path, commands::library_source_paths())) return fail(*outside);
  if (!proxy::is_allowed_audio_extension(path)) return fail(fmt::format("Not an audio file: {}", path));
  if (port == 0 || !sessions) return fail(std::string(kProxyNotStarted));
  const std::string mime = proxy_session::content_type_for_audio_path(path);
  const auto route = renderer_capabilities::local_file_format_route::setnext_format_route(
      verified_device_formats::verified_formats_of(state), renderer, path, mime, track.sample_rate, track.force_pcm_for_dsd);
  if (route.error) {
    CORVANE_LOG_INFO(kTarget, "[set_next_uri] local file rejected renderer={} path={} reason={}", renderer.id,
                     path.substr(0, 80), *route.error);
    return fail(*route.error);
  }
  auto url = proxy::register_local_file(*proxy::runtime_of(state).lan_address, *proxy::runtime_of(state).bound_port,
                                        *proxy::runtime_of(state).session_watches, *sessions, path, renderer.ip, port,
                                        proxy_session::StreamConsumer::Network, route.transcode, true, route.pcm_rate);
  if (!url) return std::move(url).error();
  const auto strategy = renderer.last_successful_strategy
                            ? playback_strategy::strategy_from_json_text(*renderer.last_successful_strategy)
                            : std::nullopt;
  playback_strategy::UpnpDelivery delivery;
  delivery.uri = *url;
  delivery.strategy = strategy.value_or(playback_strategy::PlaybackStrategy::FullMetadataProxied);
  std::optional<std::uint32_t> rate = track.sample_rate;
  std::optional<std::uint32_t> bits =
      track.bit_depth ? std::optional<std::uint32_t>(*track.bit_depth) : std::nullopt;
  if (!route.transcode &&
      renderer::device_profile_of(renderer).has(device_profile::DeviceFlag::is_sonos) &&
      ((rate && *rate >= 48001) || (bits && *bits >= 17))) {
    rate = 44100;
    bits = 16;
  }
  const auto protocol = renderer_capabilities::advertised_sink_mime::select_mime_and_protocol(
      route.mime, renderer.caps, renderer.sink_protocols);
  transport::DidlItem item;
  item.title = track.title;
  item.artist = track.artist;
  item.album = track.album;
  item.art_url = art_url_for(*proxy::runtime_of(state).lan_address, *proxy::runtime_of(state).bound_port, track.art_url,
                             renderer, port);
  item.protocol_info = protocol.second;
  item.duration_attr = transport::format_duration_attr(track.duration_secs);
  item.stream_url = delivery.uri;
  item.item_id = std::string(kNextItemId);
  item.audio.sample_rate = rate;
  item.audio.bits_per_sample = bits;
  if (track.channel_count) item.audio.channels = *track.channel_count;
  if (!route.transcode) item.size = track.file_size;
  delivery.metadata = transport::build_didl_lite(item);
  CORVANE_LOG_INFO(kTarget, "[set_next_uri] local file delivery renderer={} strategy={} routing={} stream_host={}",
                   renderer.id, playback_strategy::strategy_name(delivery.strategy), route.label,
                   proxy::stream_url_host(delivery.uri).value_or("?"));
  return delivery;
}

}  // namespace corvane::local_setnext_delivery
