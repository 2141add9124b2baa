#pragma once
// The records every step of the strategy road shares: the strategy value with its text
// forms, the track as the play commands hand it on, the URLs resolved once per play, the
// delivery of one strategy and the per-play delivery context.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/streams.hpp"

namespace corvane::playback_strategy {

// The order is also the value's one-byte code.
enum class PlaybackStrategy : std::uint8_t {
  FullMetadataProxied = 0,
  FullMetadataDirectUrl = 1,
  WildcardProtocolProxied = 2,
  SimpleMetadataProxied = 3,
  BareUriProxied = 4,
  LpcmWavProxied = 5,
  OpenHomePlaylist = 6,
  BluesoundHttp = 7,
};

// The bare value name ("LpcmWavProxied").
std::string_view strategy_name(PlaybackStrategy strategy);
// The JSON text: the value name in double quotes.
std::string strategy_to_json_text(PlaybackStrategy strategy);
// Reads the JSON string form, or the object form {"Name": null}; any other name or form is
// nothing.
std::optional<PlaybackStrategy> strategy_from_json_text(std::string_view text);

// The six rungs delivered by the UPnP set-and-play sequence.
bool is_upnp_rung(PlaybackStrategy strategy);
// Rungs that carry the full DIDL-Lite document with the resolved protocolInfo.
bool is_full_metadata_rung(PlaybackStrategy strategy);

struct TrackParams {
  std::string uri;
  std::string title;
  std::string artist;
  std::string album;
  std::optional<std::string> art_url;
  std::optional<std::uint32_t> start_seconds;
  std::uint32_t format_id = 0;
  std::uint32_t duration_secs = 0;
};

// "audio/mpeg" for the format codes 5 and 7, "audio/flac" for every other code.
std::string_view default_mime_for_format(std::uint32_t format_id);

struct ResolvedUrls {
  // The proxied URL when one was registered, else the track URL.
  std::string stream_url;
  // The track URL as the caller gave it.
  std::string direct_url;
  std::string protocol_info;
  // With its leading blank, or empty.
  std::string duration_attr;
  std::optional<std::string> proxied_url;
  // Present exactly when the track URL is HTTPS.
  std::optional<proxy::NetworkFetchReportContext> fetch_report;
  // After the Sonos adjustment.
  std::uint32_t format_id = 0;
  std::uint16_t proxy_port = 0;
  bool plain_protocol_info = false;
  bool is_sonos = false;
  bool is_denon_heos = false;
};

struct UpnpDelivery {
  std::string uri;
  std::string metadata;
  PlaybackStrategy strategy = PlaybackStrategy::FullMetadataProxied;
};

struct PlayDeliveryContext {
  std::optional<std::string> last_uri;
  bool setnext_queued = false;
};

}  // namespace corvane::playback_strategy
