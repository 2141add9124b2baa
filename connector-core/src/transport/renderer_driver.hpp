#pragma once
// The transport side of a driver call: what one command hands its renderer's driver of the
// program above the renderers (its records, pause holds, play-confirm wait and local-file
// streams), and the call itself, built from the program's transport side.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "renderers/renderer_driver.hpp"
#include "renderers/upnp/avtransport_roads.hpp"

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
// none, or where the command takes none). The driver's calls run on `wire` holding the
// program's renderer clients (unless it holds a table already).
class CommandRoads final : public renderer_driver::RendererRecords,
                           public avtransport_roads::PauseHolds,
                           public avtransport_roads::ResumeWait,
                           public avtransport_roads::LocalFileStreams {
 public:
  CommandRoads(transport::TransportAreas& areas, control_url::ControlUrlNetwork& network,
               const std::shared_ptr<app_state_lock::AppStateLock>& state, const play_wire::PlayWire& wire,
               playback::PlayDiagnostics* diagnostics = nullptr)
      : areas_(areas), network_(network), state_(state), wire_(play_wire::with_program_clients(wire, *state)), diagnostics_(diagnostics) {}

  upnp::AvTransportClient avtransport(std::string_view renderer_id) override;
  Result<renderer::Renderer> record_now(std::string_view renderer_id) override;
  bool records_poisoned() const override;
  void keep_stream_renderer_ip(std::string_view renderer_id, std::string_view ip) override;

  std::optional<std::uint64_t> latch_position(const renderer::Renderer& renderer) override;
  std::optional<std::uint64_t> take_latched_position_ms(std::string_view renderer_id) override;
  std::optional<bool> soap_pause_works(std::string_view renderer_id) override;
  void remember_soap_pause(std::string_view renderer_id, bool worked) override;
  Status hold_stream(const renderer::Renderer& renderer, std::optional<std::uint64_t> latched) override;

  soap::PlayConfirmOutcome wait_for_playing(const std::string& control_url,
                                            const soap::RendererIdentity& renderer) override;

  Result<avtransport_roads::FreshStream> sign_fresh_stream(std::string_view renderer_id, std::uint32_t seconds) override;
  void record_last_uri(std::string_view renderer_id, const std::string& uri, const std::string& escaped_didl) override;

  // The call for `renderer`'s driver: these roads, the wire and the program's clients, the
  // renderer's own service clients built for the URLs its record holds.
  renderer_driver::DriverCall call_for(const renderer::Renderer& renderer);

 private:
  transport::TransportAreas& areas_;
  control_url::ControlUrlNetwork& network_;
  const std::shared_ptr<app_state_lock::AppStateLock>& state_;
  const play_wire::PlayWire wire_;
  playback::PlayDiagnostics* diagnostics_;
};

}  // namespace corvane::commands
