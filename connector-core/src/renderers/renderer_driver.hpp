#pragma once
// One driver per renderer protocol: a transport command does what every protocol shares
// (beacon, bookkeeping, the listening report) and asks the driver of the renderer's kind,
// chosen by the registry's TransportKind, to send the protocol's requests. A driver sees only
// what its call carries: the command's copy of the record, the SOAP wire, the protocol
// clients, and the roads above this level it needs handed in. Blocking like the commands that
// call it; no driver holds the state lock across a request.

#include <cstdint>
#include <string_view>

#include "common/result.hpp"
#include "model/renderer.hpp"
#include "model/transport_kind.hpp"
#include "renderers/upnp/play_wire.hpp"
#include "upnp/avtransport_client.hpp"

namespace corvane::bluesound {
class BluosControl;
}
namespace corvane::listening_evidence {
class ListeningEvidence;
}

namespace corvane::renderer_driver {

inline constexpr std::string_view kExclusivePlayerUnavailable = "exclusive local output not available yet";
inline constexpr std::string_view kLocalNativeSeekRefused = "seek is not supported on the local exclusive output yet";

// The computer's own exclusive player, as its driver steers it.
class ExclusivePlayer {
 public:
  virtual ~ExclusivePlayer() = default;

  virtual Status exclusive_pause() = 0;
  virtual Status exclusive_resume() = 0;
  virtual Status exclusive_stop() = 0;
};

// The AVTransport roads of one command. They climb above the renderers: the renderer's control
// URL is resolved (and re-read after a connection-level failure) by the program's resolver, a
// pause may hold the proxy stream, a resume waits on the play diagnostics and a seek may sign a
// fresh stream for a local file. The transport side implements them for each command.
class AvTransportRoads {
 public:
  virtual ~AvTransportRoads() = default;

  // The renderer's AVTransport, found by id.
  virtual upnp::AvTransportClient avtransport(std::string_view renderer_id) = 0;
  // Pause by Pause, by Stop with a latched position, or by holding the proxy stream.
  virtual Status pause(const renderer::Renderer& renderer) = 0;
  // Play, after the steps some renderers need before it (re-sent URI, seek back).
  virtual Status resume(const renderer::Renderer& renderer) = 0;
  // The UPnP seek, then a freshly signed stream for a local file when that fails.
  virtual Status seek(const renderer::Renderer& renderer, std::uint32_t seconds) = 0;
};

// One command's inputs. `renderer` is the command's private copy of the record; a client left
// null is one the program was built without, and its steps answer "not available yet".
struct DriverCall {
  const renderer::Renderer& renderer;
  const play_wire::PlayWire& wire;
  AvTransportRoads& avtransport;
  // The program's listening evidence, which the exclusive player's steps report to.
  listening_evidence::ListeningEvidence& evidence;
  bluesound::BluosControl* bluos = nullptr;
  ExclusivePlayer* exclusive = nullptr;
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

// The driver table: the one place a renderer's kind picks its protocol.
const RendererDriver& driver_for(renderer::TransportKind kind);

// The drivers driver_for chooses from, each in its protocol's folder.
const RendererDriver& local_exclusive_driver();
const RendererDriver& bluos_driver();
const RendererDriver& upnp_driver();
const RendererDriver& openhome_driver();
const RendererDriver& raat_driver();

}  // namespace corvane::renderer_driver
