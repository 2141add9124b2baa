#pragma once
// The one DIDL-Lite writer of every play road, the audio attributes a format code declares,
// the duration attribute, and which renderers take HTTPS sources only through the local
// stream proxy.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/device_profile.hpp"

namespace corvane::transport {

// & < > " ' replaced by their entities, the ampersand first (an entity already present is
// escaped again).
std::string xml_escape(std::string_view text);

struct DidlAudioSpecs {
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::uint32_t> bits_per_sample;
  std::optional<std::uint32_t> channels;
};

// 5 and 7: 44100 Hz, no bit depth; 18: 96000 Hz / 24; 27: 192000 Hz / 24; else 44100 / 16;
// always 2 channels.
DidlAudioSpecs resolve_stream_didl_audio_specs(std::uint32_t format_id);

// ` duration="H:MM:SS.000"` with its leading blank; empty for 0 seconds.
std::string format_duration_attr(std::uint32_t seconds);

struct DidlItem {
  std::string title;
  std::string artist;
  std::string album;
  std::optional<std::string> art_url;
  std::string protocol_info;
  // Inserted unchanged: callers pass only texts of their own making.
  std::string duration_attr;
  std::string stream_url;
  std::string item_id = "1";
  DidlAudioSpecs audio;
  std::optional<std::uint64_t> size;
};

// One music track as one line of DIDL-Lite; writes the "DIDL metadata" format beacon.
std::string build_didl_lite(const DidlItem& item);

// The third colon-separated field of a protocolInfo, or "unknown" with fewer than three.
std::string protocol_info_mime(std::string_view protocol_info);

struct ProxyNeed {
  bool needed = true;
  std::string_view reason;
};

// Every renderer takes HTTPS through the proxy; the reason names the rule that matched
// ("wiim", "quentra_bridge", "sonos", "heos", "dione", "weiss", else "universal").
ProxyNeed renderer_needs_http_proxy(const device_profile::DeviceProfile& profile);

}  // namespace corvane::transport
