#include "renderers/capabilities/local_file_format_route.hpp"

#include "common/ascii.hpp"
#include "logging/logging.hpp"
#include "renderers/capabilities/linkplay_aac.hpp"
#include "model/renderer_profile.hpp"
#include "renderers/capabilities/network_dsd_ladder.hpp"
#include "upnp/protocol_info.hpp"
#include "model/renderer.hpp"

namespace corvane::renderer_capabilities::local_file_format_route {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::renderer_capabilities::local_file_format_route";

// An AIFF or AIFC file by the extension of its name, ignoring case.
bool is_aiff_family_path(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const auto extension = ascii::lower(name.substr(dot + 1));
  return extension == "aif" || extension == "aiff" || extension == "aifc";
}

LocalFormatRoute plain_route(std::string label, std::string mime,
                             std::optional<RendererTranscode> transcode = std::nullopt) {
  LocalFormatRoute route;
  route.label = std::move(label);
  route.mime = std::move(mime);
  route.transcode = transcode;
  return route;
}

}  // namespace

bool renderer_advertised_anything(const std::optional<RendererCapabilities>& caps,
                                  const std::vector<std::string>& sink_protocols) {
  return (caps && !caps->entries.empty()) || !sink_protocols.empty();
}

LocalFormatRoute route_local_file_format_with_dsd(const RouteInputs& inputs) {
  const auto count = renderer_supported_mime_count(inputs.caps, inputs.sink_protocols);
  const bool advertised = renderer_advertised_anything(inputs.caps, inputs.sink_protocols);
  const auto log_routing = [&](std::string_view routing) {
    CORVANE_LOG_INFO(kTarget, "renderer {} supports {} MIME types; file is {}; routing: {}", inputs.name, count,
                     inputs.mime, routing);
  };
  const bool listed = advertised && pick_protocol_info(inputs.mime, inputs.caps, inputs.sink_protocols).has_value();

  if (inputs.profile.has(device_profile::DeviceFlag::wants_linkplay_aac_transcode) &&
      (linkplay_aac::is_aac_m4a_mime(inputs.mime) || linkplay_aac::is_aac_m4a_path(inputs.path))) {
    auto route = plain_route("transcode AAC → LPCM WAV", "audio/wav", RendererTranscode::AacToWavLpcm);
    log_routing(route.label);
    return route;
  }
  if (is_dsd_path(inputs.path) || is_dsd_mime(inputs.mime)) {
    if (listed) {
      log_routing("direct DSD");
      return plain_route("direct DSD", inputs.mime);
    }
    return network_dsd_ladder::route_dsd_for_network(inputs);
  }
  if (listed) {
    log_routing("direct");
    return plain_route("direct", inputs.mime);
  }
  if (is_aiff_family_path(inputs.path) || inputs.mime == "audio/aiff" || inputs.mime == "audio/x-aiff") {
    auto route = plain_route("transcode AIFF → FLAC", "audio/flac", RendererTranscode::AiffToFlac);
    log_routing(route.label);
    return route;
  }
  if ((inputs.mime == "audio/wav" || inputs.mime == "audio/x-wav") && advertised) {
    log_routing("direct passthrough (WAV remux not implemented)");
    return plain_route("direct passthrough", inputs.mime);
  }
  log_routing("direct");
  return plain_route("direct", inputs.mime);
}

LocalFormatRoute route_local_file_format(verified_device_formats::VerifiedFormatStore& verified, std::string_view path,
                                         std::string_view mime, std::string_view name,
                                         const device_profile::DeviceProfile& profile,
                                         const std::optional<RendererCapabilities>& caps,
                                         const std::vector<std::string>& sink_protocols) {
  RouteInputs inputs;
  inputs.verified = &verified;
  inputs.path = path;
  inputs.mime = mime;
  inputs.name = name;
  inputs.profile = profile;
  inputs.caps = caps;
  inputs.sink_protocols = sink_protocols;
  return route_local_file_format_with_dsd(inputs);
}

LocalFormatRoute setnext_format_route(verified_device_formats::VerifiedFormatStore& verified,
                                      const renderer::Renderer& renderer, std::string_view path,
                                      std::string_view mime, std::optional<std::uint32_t> dsd_rate,
                                      bool force_pcm_for_dsd) {
  RouteInputs inputs;
  inputs.verified = &verified;
  inputs.path = path;
  inputs.mime = mime;
  inputs.name = renderer.name;
  inputs.manufacturer = renderer.manufacturer;
  inputs.model = renderer.model;
  inputs.renderer_id = renderer.id;
  inputs.profile = renderer::device_profile_of(renderer);
  inputs.caps = renderer.caps;
  inputs.sink_protocols = renderer.sink_protocols;
  inputs.force_pcm_for_dsd = force_pcm_for_dsd;
  inputs.dsd_rate = dsd_rate.value_or(kDsd64Rate);
  if (renderer.network_dsd_rung) {
    state::DeviceSettings settings;
    settings.network_dsd_rung = std::string(network_dsd_ladder::rung_text(*renderer.network_dsd_rung));
    inputs.device_settings = std::move(settings);
  }
  return route_local_file_format_with_dsd(inputs);
}

}  // namespace corvane::renderer_capabilities::local_file_format_route
