#pragma once
// Reading UPnP device descriptions: the device that plays, its identity, its control URLs and
// its OpenHome services. Descriptions come from any device on the LAN, so every entry point
// takes untrusted text: oversized documents are refused, entities are never expanded, a DTD
// is skipped, and malformed XML ends the reading at the fault with what was read before it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "upnp/openhome_services.hpp"

namespace corvane::upnp_description {

// Real descriptions are 2 to 60 KB; anything past this is not a device description.
inline constexpr std::size_t kMaxDescriptionBytes = 1024 * 1024;
// Real descriptions nest a handful of devices; reading stops at this many, as at a fault.
inline constexpr std::size_t kMaxDevices = 256;

// One device element. URLs are stored exactly as written; callers resolve them.
struct UpnpDevice {
  std::string device_type;
  std::string friendly_name;
  // Every "uuid:" removed.
  std::string udn;
  std::string manufacturer;
  std::string model_name;
  std::string avtransport_control_url;
  std::string rendering_control_url;
  std::string group_rendering_control_url;
  std::string connection_manager_control_url;
  std::string openhome_playlist_control_url;
  // The widest icon's url; ties go to the later icon.
  std::string icon_url;
  // Indices of the devices embedded directly in this one, in document order.
  std::vector<std::size_t> children;
  std::uint32_t icon_width = 0;
  // The height of the icon in icon_url.
  std::uint32_t icon_height = 0;

  bool operator==(const UpnpDevice&) const = default;
};

// One service element; the list is flat for the whole document, in closing order.
struct UpnpServiceEntry {
  std::string service_type;
  std::string control_url;
  std::string event_sub_url;
  std::string scpd_url;

  bool operator==(const UpnpServiceEntry&) const = default;
};

struct DeviceTree {
  // Numbered by start tag: index 0 is the root device.
  std::vector<UpnpDevice> devices;
  std::vector<UpnpServiceEntry> services;
};

struct ParsedUpnpDescription {
  std::string friendly_name;
  std::string udn;
  std::string manufacturer;
  std::string model_name;
  std::string avtransport_control_url;
  std::string rendering_control_url;
  std::string group_rendering_control_url;
  std::string connection_manager_control_url;
  std::string openhome_playlist_control_url;
  std::string icon_url;
  oh_detect::OpenHomeServicesDetected openhome_services;
  std::uint32_t icon_width = 0;
  // The height of the icon in icon_url.
  std::uint32_t icon_height = 0;
  bool has_avtransport = false;

  bool operator==(const ParsedUpnpDescription&) const = default;
};

// Nothing when the text holds no device start tag (or is larger than kMaxDescriptionBytes).
std::optional<DeviceTree> parse_device_tree(std::string_view text);

// Nothing exactly when parse_device_tree gives nothing: an unparsable description.
std::optional<ParsedUpnpDescription> parse_upnp_description(std::string_view text);

// (service type, control URL, event subscription URL) per service, in list order.
std::vector<oh_detect::ServiceTriple> parse_document_services(std::string_view text);

// The SCPDURL of the first AVTransport service, as written; empty when there is none.
std::string avtransport_scpd_relative_url(std::string_view text);

// The trimmed root friendly name of a bonded Sonos satellite: a ZonePlayer root with an
// embedded MediaRenderer and nothing playable anywhere. Such a speaker is not a renderer.
std::optional<std::string> sonos_bonded_satellite_friendly_name(std::string_view text);

// The playable device (AVTransport or OpenHome Playlist) at or below `start`, preferring
// MediaRenderer children; `start` itself when nothing below plays.
std::size_t best_device_index(const std::vector<UpnpDevice>& devices, std::size_t start);

// The part of an element name after its last ':', invalid UTF-8 replaced.
std::string local_tag(std::string_view raw_name);

}  // namespace corvane::upnp_description
