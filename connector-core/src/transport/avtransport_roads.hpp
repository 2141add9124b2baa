#pragma once
// The AVTransport roads of the transport commands, which the UPnP-family drivers take (through
// CommandRoads) when a renderer has an AVTransport control URL. Blocking, like the commands.

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/result.hpp"
#include "model/renderer.hpp"
#include "renderers/upnp/play_wire.hpp"

namespace corvane::playback {
class PlayDiagnostics;
}

namespace corvane::app_state_lock {
class AppStateLock;
}
namespace corvane::transport {
class TransportAreas;
}
namespace corvane::control_url {
class ControlUrlNetwork;
}

namespace corvane::commands {

// Pause by Pause, by Stop with a latched position, or by holding the proxy stream.
Status avtransport_pause(transport::TransportAreas& areas, control_url::ControlUrlNetwork& network,
                         const std::shared_ptr<app_state_lock::AppStateLock>& state, const play_wire::PlayWire& wire,
                         std::string_view renderer_id);
// Play, after the steps some renderers need before it (re-sent URI, seek back).
Status avtransport_resume(transport::TransportAreas& areas, playback::PlayDiagnostics* diagnostics,
                          control_url::ControlUrlNetwork& network, const std::shared_ptr<app_state_lock::AppStateLock>& state, const play_wire::PlayWire& wire,
                          const renderer::Renderer& renderer);
// The UPnP seek, then a freshly signed stream for a local file when that fails.
Status avtransport_seek(control_url::ControlUrlNetwork& network, const std::shared_ptr<app_state_lock::AppStateLock>& state,
                        const play_wire::PlayWire& wire,
                        const renderer::Renderer& renderer, std::uint32_t seconds);
// The UPnP seek alone.
Status avtransport_plain_seek(const std::shared_ptr<app_state_lock::AppStateLock>& state, const play_wire::PlayWire& wire,
                              const renderer::Renderer& renderer, std::uint32_t seconds);

}  // namespace corvane::commands
