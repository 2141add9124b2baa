#include "renderers/upnp/upnp_family_driver.hpp"

#include <fmt/format.h>

#include "logging/logging.hpp"
#include "renderers/kef/kef_volume_client.hpp"
#include "renderers/openhome/openhome_playlist.hpp"
#include "model/renderer_profile.hpp"
#include "renderers/upnp/avtransport_roads.hpp"
#include "renderers/upnp/transport_queries.hpp"

namespace corvane::renderer_driver {
namespace {

constexpr std::string_view kUpnpFamilyDriverTarget = "corvane_connector_core::commands";

bool knows_only_playlist(const renderer::Renderer& renderer) {
  return !renderer.openhome_playlist_url.empty() && renderer.control_url.empty();
}

Status playlist_stop(const DriverCall& call) {
  const std::string& url = call.renderer.openhome_playlist_url;
  CORVANE_LOG_INFO(kUpnpFamilyDriverTarget, "stop: OpenHome \u2192 {}", url);
  if (auto sent = openhome::playlist_stop(call.wire.openhome_playlist(url), url); !sent) {
    return fail(fmt::format("OpenHome Stop failed: {}", sent.error().message));
  }
  return {};
}

Status playlist_pause(const DriverCall& call) {
  const std::string& url = call.renderer.openhome_playlist_url;
  CORVANE_LOG_INFO(kUpnpFamilyDriverTarget, "pause: OpenHome '{}' \u2192 {}", call.renderer.name, url);
  if (auto sent = call.wire.openhome_playlist(url).pause(); !sent) {
    return fail(fmt::format("OpenHome Pause failed: {}", sent.error().message));
  }
  CORVANE_LOG_INFO(kUpnpFamilyDriverTarget, "[OpenHome] Pause \u2192 OK on {}", url);
  return {};
}

Status playlist_resume(const DriverCall& call) {
  const std::string& url = call.renderer.openhome_playlist_url;
  CORVANE_LOG_INFO(kUpnpFamilyDriverTarget, "play: OpenHome resume \u2192 {}", url);
  if (auto played = openhome::playlist_play(call.wire.openhome_playlist(url), url); !played) {
    return fail(fmt::format("OpenHome Play failed: {}", played.error().message));
  }
  return {};
}

Status playlist_seek(const DriverCall& call, std::uint32_t seconds) {
  const std::string& url = call.renderer.openhome_playlist_url;
  CORVANE_LOG_INFO(kUpnpFamilyDriverTarget, "[seek] OpenHome path \u2192 {} seek={}s", url, seconds);
  if (auto sought = openhome::playlist_seek_second(call.wire.openhome_playlist(url), url, seconds); !sought) {
    return fail(fmt::format("OpenHome Seek failed: {}", sought.error().message));
  }
  return {};
}

raat::RaatVolumeCall raat_call_of(const VolumeCall& call) {
  return raat::RaatVolumeCall{call.raat, call.signing, call.raat_breakers,
                              [&roads = call.roads](std::optional<std::uint16_t> port, bool probed) {
                                roads.note_raat_port(port, probed);
                              }};
}

class UpnpFamilyVolume final : public VolumeDriver {
 public:
  std::optional<std::string> set_refusal(const renderer::Renderer& renderer) const override {
    if (renderer.raat_port || !renderer.volume_url.empty() || renderer.is_roon_ready) return std::nullopt;
    return fmt::format("No volume control path for renderer '{}' (empty volume URL)", renderer.name);
  }

  Result<std::uint8_t> get_volume(const VolumeCall& call) const override {
    const renderer::Renderer& renderer = call.renderer;
    const std::string& id = renderer.id;
    if (renderer::device_profile_of(renderer).has(device_profile::DeviceFlag::is_kef_w2_platform) &&
        !kef_w2_volume::native_fallback_active(call.kef_failures, id)) {
      auto native = call.kef ? call.kef->kef_get_volume(renderer.ip)
                             : Result<std::uint8_t>(fail(std::string(kef_w2_volume::kKefNativeUnavailable)));
      if (native) {
        kef_w2_volume::record_native_success(call.kef_failures, id);
        call.roads.note_native_volume();
        return native;
      }
      CORVANE_LOG_WARN(kUpnpFamilyDriverTarget, "get_volume: KEF native failed for {}: {}", id, native.error().message);
      if (kef_w2_volume::record_native_failure(call.kef_failures, id)) {
        CORVANE_LOG_WARN(kUpnpFamilyDriverTarget, "get_volume: KEF native disabled for {} \u2014 using RAAT/UPnP fallback", id);
      }
    }
    if (renderer.raat_port) {
      if (auto raat = raat::read_volume_road(raat_call_of(call), renderer)) return std::move(*raat);
    }
    if (renderer.volume_url.empty()) return fail(fmt::format("No volume path for renderer {}", id));
    auto body = call.wire.rendering_control(renderer.volume_url).get_volume();
    if (!body) return std::move(body).error();
    auto read = soap::volume_from_response(*body);
    if (!read) return read;
    if (*read > 0 && renderer.fixed_volume) call.roads.note_nonzero_read();
    return read;
  }

  Status set_volume(const VolumeCall& call, std::uint8_t volume) const override {
    const renderer::Renderer& renderer = call.renderer;
    if (kef_w2_volume::route_set_volume(call.kef_failures, call.kef, renderer.id, renderer.ip,
                                        renderer::device_profile_of(renderer), volume) == kef_w2_volume::RouteOutcome::HandledNatively) {
      call.roads.note_native_volume();
      return {};
    }
    if (auto raat = raat::set_volume_road(raat_call_of(call), renderer, volume)) return std::move(*raat);
    std::string url = renderer.volume_url;
    if (url.find("GroupRenderingControl") != std::string::npos) {
      for (auto at = url.find("GroupRenderingControl"); at != std::string::npos;
           at = url.find("GroupRenderingControl", at)) {
        url.replace(at, std::string_view("GroupRenderingControl").size(), "RenderingControl");
      }
      CORVANE_LOG_WARN(kUpnpFamilyDriverTarget, "set_volume: rewriting GroupRenderingControl \u2192 RenderingControl: {}", url);
    }
    CORVANE_LOG_INFO(kUpnpFamilyDriverTarget, "set_volume: UPnP SOAP path \u2192 {} vol={}", url, volume);
    return call.roads.set_rendering_control_volume(url, volume);
  }
};

const UpnpFamilyVolume kUpnpFamilyVolume;
const UpnpFamilyDriver kUpnpDriver{"UPnP"};

}  // namespace

Status UpnpFamilyDriver::stop(const DriverCall& call) const {
  if (knows_only_playlist(call.renderer)) return playlist_stop(call);
  if (auto sent = call.records.avtransport(call.renderer.id).stop(); !sent) return std::move(sent).error();
  return {};
}

Status UpnpFamilyDriver::pause(const DriverCall& call) const {
  if (knows_only_playlist(call.renderer)) return playlist_pause(call);
  return avtransport_roads::pause(call);
}

Status UpnpFamilyDriver::resume(const DriverCall& call) const {
  if (knows_only_playlist(call.renderer)) return playlist_resume(call);
  return avtransport_roads::resume(call);
}

Status UpnpFamilyDriver::seek(const DriverCall& call, std::uint32_t seconds) const {
  if (knows_only_playlist(call.renderer)) return playlist_seek(call, seconds);
  return avtransport_roads::seek(call, seconds);
}

const VolumeDriver& UpnpFamilyDriver::volume() const { return kUpnpFamilyVolume; }

const RendererDriver& upnp_driver() { return kUpnpDriver; }

}  // namespace corvane::renderer_driver
