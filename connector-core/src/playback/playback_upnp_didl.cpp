#include "playback/playback_upnp_didl.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lib/icu/unicode_text.hpp"
#include "playback/transport.hpp"
#include "renderers/capabilities/linkplay_aac.hpp"

namespace corvane::playback_upnp_didl {
namespace {

std::string wildcard(std::string_view mime) { return fmt::format("http-get:*:{}:*", mime); }

}  // namespace

std::string stream_url_for_strategy(PlaybackStrategy strategy, const std::string& direct_url,
                                    const std::string& stream_url) {
  return strategy == PlaybackStrategy::FullMetadataDirectUrl ? direct_url : stream_url;
}

bool has_three_fields(std::string_view protocol_info) {
  return std::count(protocol_info.begin(), protocol_info.end(), ':') >= 2;
}

std::string build_simple_didl_with_protocol(std::string_view title, std::string_view stream_url,
                                            std::string_view protocol_info) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">"
      "<item id=\"1\" parentID=\"0\" restricted=\"1\"><dc:title>{}</dc:title>"
      "<upnp:class>object.item.audioItem.musicTrack</upnp:class><res protocolInfo=\"{}\">{}</res></item></DIDL-Lite>",
      transport::xml_escape(title), protocol_info, transport::xml_escape(stream_url));
}

std::string build_simple_didl(std::string_view title, std::string_view stream_url, std::string_view mime) {
  return build_simple_didl_with_protocol(title, stream_url, wildcard(mime));
}

std::string simple_didl_for_resolved(std::string_view title, std::string_view stream_url,
                                     const ResolvedUrls& resolved) {
  if (has_three_fields(resolved.protocol_info)) {
    return build_simple_didl_with_protocol(title, stream_url, resolved.protocol_info);
  }
  return build_simple_didl(title, stream_url, playback_strategy::default_mime_for_format(resolved.format_id));
}

std::string protocol_info_for_upnp_strategy(PlaybackStrategy strategy, const ResolvedUrls& resolved,
                                            std::string_view mime) {
  switch (strategy) {
    case PlaybackStrategy::WildcardProtocolProxied:
      return has_three_fields(resolved.protocol_info) ? resolved.protocol_info : wildcard(mime);
    case PlaybackStrategy::LpcmWavProxied: {
      if (mime != "audio/flac" && !linkplay_aac::is_aac_m4a_mime(mime)) return wildcard(mime);
      const std::string lowered = icu::to_lower(resolved.protocol_info);
      const bool names_lpcm = lowered.find("audio/l16") != std::string::npos ||
                              (lowered.find("dlna.org_pn=lpcm") != std::string::npos &&
                               lowered.find("flac") == std::string::npos);
      return names_lpcm ? resolved.protocol_info : "http-get:*:audio/wav:DLNA.ORG_PN=LPCM";
    }
    default: return resolved.protocol_info;
  }
}

std::string build_upnp_didl_for_strategy(PlaybackStrategy strategy, const TrackParams& track,
                                         const ResolvedUrls& resolved, std::string_view item_id) {
  const std::string url = stream_url_for_strategy(strategy, resolved.direct_url, resolved.stream_url);
  if (strategy == PlaybackStrategy::SimpleMetadataProxied) return simple_didl_for_resolved(track.title, url, resolved);
  if (strategy == PlaybackStrategy::BareUriProxied) return {};
  transport::DidlItem item;
  item.title = track.title;
  item.artist = track.artist;
  item.album = track.album;
  item.art_url = track.art_url;
  item.duration_attr = resolved.duration_attr;
  item.stream_url = url;
  item.item_id = std::string(item_id);
  item.audio = transport::resolve_stream_didl_audio_specs(resolved.format_id);
  if (strategy == PlaybackStrategy::OpenHomePlaylist || strategy == PlaybackStrategy::BluesoundHttp) {
    item.protocol_info = resolved.protocol_info;
  } else {
    item.protocol_info = protocol_info_for_upnp_strategy(
        strategy, resolved, playback_strategy::default_mime_for_format(resolved.format_id));
  }
  return transport::build_didl_lite(item);
}

}  // namespace corvane::playback_upnp_didl
