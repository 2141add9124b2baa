#include "renderers/upnp/upnp_family_driver.hpp"

#include <fmt/format.h>

#include "logging/logging.hpp"

namespace corvane::renderer_driver {
namespace {

constexpr std::string_view kUpnpFamilyDriverTarget = "corvane_connector_core::commands";

bool knows_only_playlist(const renderer::Renderer& renderer) {
  return !renderer.openhome_playlist_url.empty() && renderer.control_url.empty();
}

Status playlist_stop(const DriverCall& call) {
  CORVANE_LOG_INFO(kUpnpFamilyDriverTarget, "stop: OpenHome \u2192 {}", call.renderer.openhome_playlist_url);
  if (auto sent = call.wire.openhome_playlist(call.renderer.openhome_playlist_url).stop(); !sent) {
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
  CORVANE_LOG_INFO(kUpnpFamilyDriverTarget, "play: OpenHome resume \u2192 {}", call.renderer.openhome_playlist_url);
  if (auto played = call.wire.openhome_playlist(call.renderer.openhome_playlist_url).play(); !played) {
    return fail(fmt::format("OpenHome Play failed: {}", played.error().message));
  }
  return {};
}

Status playlist_seek(const DriverCall& call, std::uint32_t seconds) {
  const std::string& url = call.renderer.openhome_playlist_url;
  CORVANE_LOG_INFO(kUpnpFamilyDriverTarget, "[seek] OpenHome path \u2192 {} seek={}s", url, seconds);
  if (auto sought = call.wire.openhome_playlist(url).seek_second_absolute(seconds); !sought) {
    return fail(fmt::format("OpenHome Seek failed: {}", sought.error().message));
  }
  return {};
}

const UpnpFamilyDriver kUpnpDriver{"UPnP"};

}  // namespace

Status UpnpFamilyDriver::stop(const DriverCall& call) const {
  if (knows_only_playlist(call.renderer)) return playlist_stop(call);
  if (auto sent = call.avtransport.avtransport(call.renderer.id).stop(); !sent) return std::move(sent).error();
  return {};
}

Status UpnpFamilyDriver::pause(const DriverCall& call) const {
  if (knows_only_playlist(call.renderer)) return playlist_pause(call);
  return call.avtransport.pause(call.renderer);
}

Status UpnpFamilyDriver::resume(const DriverCall& call) const {
  if (knows_only_playlist(call.renderer)) return playlist_resume(call);
  return call.avtransport.resume(call.renderer);
}

Status UpnpFamilyDriver::seek(const DriverCall& call, std::uint32_t seconds) const {
  if (knows_only_playlist(call.renderer)) return playlist_seek(call, seconds);
  return call.avtransport.seek(call.renderer, seconds);
}

const RendererDriver& upnp_driver() { return kUpnpDriver; }

}  // namespace corvane::renderer_driver
