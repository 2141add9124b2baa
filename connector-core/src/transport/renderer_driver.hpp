#pragma once
// One driver per renderer protocol for the transport commands: the command does what every
// protocol shares (beacon, bookkeeping, the listening report) and asks the driver of the
// renderer's kind, chosen by the registry's TransportKind, to send the protocol's requests.
// Blocking like the commands that call it; no driver holds the state lock across a request.

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/result.hpp"
#include "model/renderer.hpp"
#include "model/transport_kind.hpp"
#include "playback/play_wire.hpp"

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

// One command's inputs: the renderer is the command's private copy of the record, `areas` the
// transport side of the program that owns `state`, `network` its control-URL resolver's network,
// `diagnostics` its play diagnostics (null where it has none, or where the command takes none).
struct DriverCall {
  transport::TransportAreas& areas;
  control_url::ControlUrlNetwork& network;
  const std::shared_ptr<app_state_lock::AppStateLock>& state;
  const play_wire::PlayWire& wire;
  const renderer::Renderer& renderer;
  playback::PlayDiagnostics* diagnostics = nullptr;
};

class RendererDriver {
 public:
  virtual ~RendererDriver() = default;
  // The protocol's name, as the logs and tests call it.
  virtual std::string_view name() const = 0;
  virtual Status stop(const DriverCall& call) const = 0;
  virtual Status pause(const DriverCall& call) const = 0;
  virtual Status resume(const DriverCall& call) const = 0;
  virtual Status seek(const DriverCall& call, std::uint32_t seconds) const = 0;
  // Whether the transport monitor watches this protocol again after a resume.
  virtual bool rearms_monitor_after_resume() const { return true; }
};

const RendererDriver& driver_for(renderer::TransportKind kind);

// The drivers driver_for chooses from, one per protocol file.
const RendererDriver& local_exclusive_driver();
const RendererDriver& bluos_driver();
const RendererDriver& upnp_driver();
const RendererDriver& openhome_driver();
const RendererDriver& raat_driver();

}  // namespace corvane::commands
