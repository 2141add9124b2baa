#include "playback/transport.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "model/device_profile.hpp"
#include "logging/diagnostic_log.hpp"
#include "upnp/soap/action.hpp"

namespace corvane::transport {
namespace {

constexpr std::string_view kDidlNamespaces =
    "xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
    "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\"";

nlohmann::json optional_number(const std::optional<std::uint64_t>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

nlohmann::json optional_number(const std::optional<std::uint32_t>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// The data of the "DIDL metadata" diagnostic line: the item's audio facts and its URL's length.
nlohmann::json didl_metadata_diagnostic(const DidlItem& item, const std::string& mime) {
  nlohmann::json data = nlohmann::json::object();
  data["title"] = item.title;
  data["artist"] = item.artist;
  data["content_type"] = mime;
  data["duration_attr"] = item.duration_attr;
  data["url_length"] = item.stream_url.size();
  data["sample_rate"] = optional_number(item.audio.sample_rate);
  data["bit_depth"] = optional_number(item.audio.bits_per_sample);
  data["channel_count"] = optional_number(item.audio.channels);
  data["file_size"] = optional_number(item.size);
  return data;
}

}  // namespace

std::string xml_escape(std::string_view text) { return soap::escape_xml(text); }

DidlAudioSpecs resolve_stream_didl_audio_specs(std::uint32_t format_id) {
  switch (format_id) {
    case 5:
    case 7: return {44100, std::nullopt, 2};
    case 18: return {96000, 24, 2};
    case 27: return {192000, 24, 2};
    default: return {44100, 16, 2};
  }
}

std::string format_duration_attr(std::uint32_t seconds) {
  if (seconds == 0) return {};
  return fmt::format(" duration=\"{}:{:02}:{:02}.000\"", seconds / 3600, seconds % 3600 / 60, seconds % 60);
}

std::string protocol_info_mime(std::string_view protocol_info) {
  const auto first = protocol_info.find(':');
  if (first == std::string_view::npos) return "unknown";
  const auto second = protocol_info.find(':', first + 1);
  if (second == std::string_view::npos) return "unknown";
  const auto third = protocol_info.find(':', second + 1);
  return std::string(protocol_info.substr(second + 1, third == std::string_view::npos ? std::string_view::npos
                                                                                       : third - second - 1));
}

std::string build_didl_lite(const DidlItem& item) {
  const std::string mime = protocol_info_mime(item.protocol_info);
  diagnostic_log::log("info", "format", fmt::format("DIDL metadata: {} \u2014 {}", item.title, mime),
                      didl_metadata_diagnostic(item, mime));

  std::string art;
  if (item.art_url && !item.art_url->empty()) {
    art = fmt::format("<upnp:albumArtURI dlna:profileID=\"JPEG_TN\">{}</upnp:albumArtURI>", xml_escape(*item.art_url));
  }
  std::string attributes;
  if (item.audio.sample_rate) attributes += fmt::format(" sampleFrequency=\"{}\"", *item.audio.sample_rate);
  if (item.audio.bits_per_sample) attributes += fmt::format(" bitsPerSample=\"{}\"", *item.audio.bits_per_sample);
  if (item.audio.channels) attributes += fmt::format(" nrAudioChannels=\"{}\"", *item.audio.channels);
  if (item.size) attributes += fmt::format(" size=\"{}\"", *item.size);
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><DIDL-Lite {}><item id=\"{}\" parentID=\"0\" restricted=\"1\">"
      "<dc:title>{}</dc:title><dc:creator>{}</dc:creator><upnp:artist>{}</upnp:artist><upnp:album>{}</upnp:album>{}"
      "<upnp:class>object.item.audioItem.musicTrack</upnp:class><res protocolInfo=\"{}\"{}{}>{}</res></item>"
      "</DIDL-Lite>",
      kDidlNamespaces, item.item_id, xml_escape(item.title), xml_escape(item.artist), xml_escape(item.artist),
      xml_escape(item.album), art, item.protocol_info, item.duration_attr, attributes, xml_escape(item.stream_url));
}

ProxyNeed renderer_needs_http_proxy(const device_profile::DeviceProfile& profile) {
  using device_profile::DeviceFlag;
  // The first rule in this order names the reason.
  static constexpr std::pair<DeviceFlag, std::string_view> kReasons[] = {
      {DeviceFlag::proxy_for_wiim, "wiim"},   {DeviceFlag::proxy_for_quentra_bridge, "quentra_bridge"},
      {DeviceFlag::proxy_for_sonos, "sonos"}, {DeviceFlag::proxy_for_heos, "heos"},
      {DeviceFlag::proxy_for_dione, "dione"}, {DeviceFlag::proxy_for_weiss, "weiss"},
  };
  for (const auto& [flag, reason] : kReasons) {
    if (profile.has(flag)) return {true, reason};
  }
  return {true, "universal"};
}

}  // namespace corvane::transport
