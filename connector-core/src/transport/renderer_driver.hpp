#pragma once
// The transport side of a driver call: the AVTransport roads one command hands its renderer's
// driver, and the call itself, built from the program's transport side.

#include <cstdint>
#include <memory>
#include <string_view>

#include "renderers/renderer_driver.hpp"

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

// One command's roads: `areas` the transport side of the program that owns `state`, `network`
// its control-URL resolver's network, `diagnostics` its play diagnostics (null where it has
// none, or where the command takes none).
class CommandRoads final : public renderer_driver::AvTransportRoads {
 public:
  CommandRoads(transport::TransportAreas& areas, control_url::ControlUrlNetwork& network,
               const std::shared_ptr<app_state_lock::AppStateLock>& state, const play_wire::PlayWire& wire,
               playback::PlayDiagnostics* diagnostics = nullptr)
      : areas_(areas), network_(network), state_(state), wire_(wire), diagnostics_(diagnostics) {}

  upnp::AvTransportClient avtransport(std::string_view renderer_id) override;
  Status pause(const renderer::Renderer& renderer) override;
  Status resume(const renderer::Renderer& renderer) override;
  Status seek(const renderer::Renderer& renderer, std::uint32_t seconds) override;
  Status plain_seek(const renderer::Renderer& renderer, std::uint32_t seconds) override;

  // The call for `renderer`'s driver: these roads, the wire and the program's clients.
  renderer_driver::DriverCall call_for(const renderer::Renderer& renderer);

 private:
  transport::TransportAreas& areas_;
  control_url::ControlUrlNetwork& network_;
  const std::shared_ptr<app_state_lock::AppStateLock>& state_;
  const play_wire::PlayWire& wire_;
  playback::PlayDiagnostics* diagnostics_;
};

}  // namespace corvane::commands
