// UPnP renderers, OpenHome renderers and RAAT faces: each is its own driver, and today all
// three send the same requests: OpenHome Playlist actions when the record knows only a
// Playlist URL, AVTransport otherwise.

#include <fmt/format.h>

#include "logging/logging.hpp"
#include "transport/avtransport_roads.hpp"
#include "transport/renderer_driver.hpp"
#include "transport/transport_command_support.hpp"
#include "transport/transport_commands.hpp"

namespace corvane::commands {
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

class UpnpFamilyDriver final : public RendererDriver {
 public:
  explicit constexpr UpnpFamilyDriver(std::string_view name) : name_(name) {}

  std::string_view name() const override { return name_; }

  Status stop(const DriverCall& call) const override {
    if (knows_only_playlist(call.renderer)) return playlist_stop(call);
    if (auto sent = avtransport_for(call.network, call.state, call.wire, call.renderer.id).stop(); !sent) {
      return std::move(sent).error();
    }
    return {};
  }

  Status pause(const DriverCall& call) const override {
    if (knows_only_playlist(call.renderer)) return playlist_pause(call);
    return avtransport_pause(call.areas, call.network, call.state, call.wire, call.renderer.id);
  }

  Status resume(const DriverCall& call) const override {
    if (knows_only_playlist(call.renderer)) return playlist_resume(call);
    return avtransport_resume(call.areas, call.diagnostics, call.network, call.state, call.wire, call.renderer);
  }

  Status seek(const DriverCall& call, std::uint32_t seconds) const override {
    if (knows_only_playlist(call.renderer)) return playlist_seek(call, seconds);
    return avtransport_seek(call.network, call.state, call.wire, call.renderer, seconds);
  }

 private:
  std::string_view name_;
};

const UpnpFamilyDriver kUpnpDriver{"UPnP"};
const UpnpFamilyDriver kOpenHomeDriver{"OpenHome"};
const UpnpFamilyDriver kRaatDriver{"RAAT"};

}  // namespace

const RendererDriver& upnp_driver() { return kUpnpDriver; }
const RendererDriver& openhome_driver() { return kOpenHomeDriver; }
const RendererDriver& raat_driver() { return kRaatDriver; }

}  // namespace corvane::commands
