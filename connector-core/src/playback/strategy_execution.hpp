#pragma once
// One rung of the strategy ladder carried out: the URL and metadata the strategy prescribes,
// the proxy registration of the LPCM rung, the note of which proxy stream the rung uses, and
// the renderer-family delivery (UPnP set-and-play, OpenHome playlist, BluOS).

#include <string>

#include "common/result.hpp"
#include "playback/transport_advance_guard.hpp"

#include "renderers/upnp/play_wire.hpp"
#include "playback/playback_strategy.hpp"
#include "model/renderer.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::playback_strategy {

// What a rung delivered: the set (or its suppression), the URL and the metadata it sent.
struct RungDelivery {
  transport_advance_guard::SetUriAction action;
  std::string uri;
  std::string metadata;
};

Result<RungDelivery> execute_strategy(const play_wire::PlayWire& wire, PlaybackStrategy strategy,
                                      const renderer::Renderer& renderer, const TrackParams& track,
                                      const ResolvedUrls& resolved, const PlayDeliveryContext& context,
                                      app_state_lock::AppStateLock& state);

}  // namespace corvane::playback_strategy
