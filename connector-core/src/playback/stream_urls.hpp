#pragma once
// What a renderer is given for a track, worked out once per play: whether the track goes
// through the local stream proxy (every HTTPS URL does, and every plain HTTP origin while the
// proxy runs, except one on this computer's own LAN address), the proxied URL, the protocolInfo
// the renderer's advertised formats call for, the duration attribute and a few family flags;
// and the per-play delivery context (the URL the renderer holds, a queued next track).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "playback/playback_strategy.hpp"
#include "model/renderer.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::playback_strategy {

inline constexpr std::string_view kProxyNotStartedHttps =
    "Proxy not started \u2014 cannot play HTTPS stream to network renderer";

// The maker's own devices, Rygel and GStreamer renderers: plain wildcard protocolInfo.
bool wants_plain_protocol_info(const renderer::Renderer& renderer);
bool is_sonos_renderer(const renderer::Renderer& renderer);
bool is_denon_heos_renderer(const renderer::Renderer& renderer);
// LinkPlay's own module, which always gets the LPCM WAV rung last.
bool is_linkplay_technology_renderer(const renderer::Renderer& renderer);

// `primary` is false for a next-track delivery (its proxy stream is marked as a gapless
// prefetch). Registers the HTTPS stream with the proxy of `state`, and a plain HTTP origin
// when the proxy has a port, so that the proxied rungs are proxied and the proxy can tell a
// dead origin from a renderer that fails; the proxy's own stream URLs, and origins on this
// computer's own LAN address, are given as they are. Resolves a plain HTTP origin's host.
Result<ResolvedUrls> resolve_urls(const renderer::Renderer& renderer, const TrackParams& track,
                                  app_state_lock::AppStateLock& state, std::uint16_t proxy_port, bool primary);

Result<UpnpDelivery> build_upnp_delivery(PlaybackStrategy strategy, const renderer::Renderer& renderer,
                                         const TrackParams& track, app_state_lock::AppStateLock& state,
                                         std::uint16_t proxy_port, std::string_view item_id, bool primary);

PlayDeliveryContext play_delivery_context(app_state_lock::AppStateLock& state, std::string_view renderer_id);

}  // namespace corvane::playback_strategy
