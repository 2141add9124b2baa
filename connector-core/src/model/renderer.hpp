#pragma once
// The record of one playback endpoint: a network player or a local output offered as one.
// It has no lock of its own: it changes only under the state lock or as a private copy.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "model/device_profile.hpp"
#include "model/openhome_services_types.hpp"
#include "model/renderer_capabilities.hpp"
#include "model/network_dsd_rung.hpp"
#include "model/transport_kind.hpp"

namespace corvane::renderer {

using NetworkDsdRung = renderer_capabilities::network_dsd_ladder::NetworkDsdRung;

struct Renderer {
  std::string id;
  std::string name;
  // URL of the UPnP device description; empty for families without one.
  std::string location;
  std::string control_url;
  std::string volume_url;
  std::string cm_url;
  std::string ip;
  std::string model;
  std::string manufacturer;
  // "upnp", "openhome", "raat", "bluesound", "local-native", ...
  std::string transport_type = "upnp";
  // Never serialised: set by the registry (see transport_kind_of); change transport_type
  // through set_transport_type so the two stay in step.
  RegisteredTransportKind registered_kind;
  std::string openhome_playlist_url;
  std::optional<oh_detect::OpenHomeServicesDetected> oh_services;
  // The Playlist control URL as detected, kept even when playback goes through AVTransport.
  std::string oh_playlist_detected;
  std::optional<std::uint16_t> quentra_ipc_port;
  std::optional<std::uint16_t> raat_port;
  bool raat_probed = false;
  bool is_roon_ready = false;
  bool uses_stop_for_pause = false;
  std::vector<std::string> sink_protocols;
  std::optional<renderer_capabilities::RendererCapabilities> caps;
  bool can_play = false;
  bool fixed_volume = false;
  // For BluOS players the probe loop keeps its count of failed health checks here.
  std::string icon_url;
  std::optional<std::string> custom_name;
  std::string audio_device_id;
  std::uint32_t resync_delay_ms = 0;
  bool gapless_enabled = true;
  bool avt_supports_set_next = false;
  std::optional<NetworkDsdRung> network_dsd_rung;
  // Never serialised: matched from manufacturer, model, name and id (see renderer_profile).
  device_profile::DeviceProfile profile;

  // Never serialised: transport bookkeeping of the play and transport commands.
  std::optional<std::string> last_uri;
  std::optional<std::string> last_uri_metadata;

  // Never serialised: the parts of the track queued with SetNextAVTransportURI
  // (see setnext_boundary::queued_setnext_from). No queued_next_uri means nothing is queued.
  std::optional<std::string> queued_next_uri;
  std::optional<std::string> queued_next_source_uri;
  std::optional<std::string> queued_next_title;
  std::optional<std::string> queued_next_text_a;
  std::optional<std::string> queued_next_text_b;
  std::optional<std::uint32_t> queued_next_number_a;
  std::optional<std::uint32_t> queued_next_number_b;
  std::optional<std::string> queued_next_text_c;

  std::optional<std::string> intelligence_match;
  std::optional<std::string> intelligence_transport;

  // Never serialised: copied from the device settings; the playback code parses it.
  std::optional<std::string> last_successful_strategy;

  bool discovery_unstable = false;
  std::optional<std::string> discovery_failure_kind;
  std::optional<std::string> discovery_hint;
  bool picker_selectable = true;
  std::optional<std::string> picker_disabled_reason;

  bool operator==(const Renderer&) const = default;
};

// The web view's form: up to 36 keys in field order; absent optionals (and an empty
// oh_playlist_detected or audio_device_id) are left out, except "caps", written as null.
nlohmann::ordered_json to_json(const Renderer& renderer);
// The same form as compact text. Bytes that are not valid UTF-8 (device-supplied names can
// carry them) are replaced rather than failing the whole renderer list.
std::string to_json_text(const Renderer& renderer);
// A JSON array of renderer objects, compact.
std::string to_json_text(const std::vector<Renderer>& renderers);

}  // namespace corvane::renderer
