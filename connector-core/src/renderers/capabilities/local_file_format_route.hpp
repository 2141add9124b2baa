#pragma once
// How a local file reaches a network renderer: as the file itself, or through a conversion of
// the local stream proxy. DSD files go to the network DSD ladder, whose routes have the same
// shape.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/renderer_transcode.hpp"
#include "model/device_profile.hpp"
#include "model/network_dsd_rung.hpp"
#include "model/renderer_capabilities.hpp"
#include "state/device_settings_types.hpp"

namespace corvane::verified_device_formats {
class VerifiedFormatStore;
}

namespace corvane::renderer_capabilities::local_file_format_route {

using audio::RendererTranscode;
using network_dsd_ladder::NetworkDsdRung;

inline constexpr std::uint32_t kDsd64Rate = 2822400;

struct LocalFormatRoute {
  // Short description for log lines and the list of tried routes.
  std::string label;
  // The MIME type the stream is offered under.
  std::string mime;
  // Set when the file cannot be delivered: the user-facing reason (DSD ladder only).
  std::optional<std::string> error;
  std::optional<NetworkDsdRung> dsd_rung;
  // The proxy's conversion; none serves the file unchanged.
  std::optional<RendererTranscode> transcode;
  // The PCM rate of a DSD → PCM conversion, chosen for the renderer.
  std::optional<std::uint32_t> pcm_rate;

  bool operator==(const LocalFormatRoute&) const = default;
};

// The file and the renderer a route is decided for.
struct RouteInputs {
  std::string path;
  std::string mime;
  std::string name;
  std::string manufacturer;
  std::string model;
  std::string renderer_id;
  // The renderer's device profile, matched from the strings above when its record was learned.
  device_profile::DeviceProfile profile;
  std::string transport_type = "upnp";
  std::optional<RendererCapabilities> caps;
  std::vector<std::string> sink_protocols;
  // Only the persisted network DSD rung is read.
  std::optional<state::DeviceSettings> device_settings;
  bool force_pcm_for_dsd = false;
  std::uint32_t dsd_rate = kDsd64Rate;
  // Where native-DSD verifications are looked up: the playing state's store
  // (verified_formats_of). None known when null.
  verified_device_formats::VerifiedFormatStore* verified = nullptr;
};

// Capabilities with at least one entry, or a non-empty raw list.
bool renderer_advertised_anything(const std::optional<RendererCapabilities>& caps,
                                  const std::vector<std::string>& sink_protocols);

// Never fails: an undeliverable DSD file gives a route with `error` set.
LocalFormatRoute route_local_file_format_with_dsd(const RouteInputs& inputs);

// As above for a UPnP renderer known only by name, profile and formats (seek uses it).
LocalFormatRoute route_local_file_format(verified_device_formats::VerifiedFormatStore& verified, std::string_view path,
                                         std::string_view mime, std::string_view name,
                                         const device_profile::DeviceProfile& profile,
                                         const std::optional<RendererCapabilities>& caps,
                                         const std::vector<std::string>& sink_protocols);

}  // namespace corvane::renderer_capabilities::local_file_format_route

namespace corvane::renderer {
struct Renderer;
}

namespace corvane::renderer_capabilities::local_file_format_route {

// The route of the next track of a gapless hand-off: the record's identity and formats, and
// its remembered DSD rung first.
LocalFormatRoute setnext_format_route(verified_device_formats::VerifiedFormatStore& verified,
                                      const renderer::Renderer& renderer, std::string_view path,
                                      std::string_view mime, std::optional<std::uint32_t> dsd_rate,
                                      bool force_pcm_for_dsd);

}  // namespace corvane::renderer_capabilities::local_file_format_route
