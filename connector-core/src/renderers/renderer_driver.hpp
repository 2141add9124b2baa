#pragma once
// One driver per renderer protocol: a transport or volume command does what every protocol
// shares (beacon, bookkeeping, the listening report, the read back-off) and asks the driver of
// the renderer's kind, chosen by the registry's TransportKind, to send the protocol's requests;
// a play asks it which road the protocol takes. A driver sees only
// what its call carries: the command's copy of the record, the SOAP wire, the protocol
// clients, and the roads above this level it needs handed in. Blocking like the commands that
// call it; no driver holds the state lock across a request.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "model/renderer.hpp"
#include "model/transport_kind.hpp"
#include "registry/raat_code_signing.hpp"
#include "renderers/kef/kef_w2_volume.hpp"
#include "renderers/raat/raat_volume_road.hpp"
#include "renderers/upnp/play_wire.hpp"
#include "upnp/avtransport_client.hpp"

namespace corvane::bluesound {
class BluosControl;
}
namespace corvane::kef_w2_volume {
class KefVolumeClient;
}
namespace corvane::raat {
class RaatControl;
}
namespace corvane::listening_evidence {
class ListeningEvidence;
}
namespace corvane::avtransport_roads {
class PauseHolds;
class ResumeWait;
class LocalFileStreams;
}

namespace corvane::renderer_driver {

inline constexpr std::string_view kExclusivePlayerUnavailable = "exclusive local output not available yet";
inline constexpr std::string_view kLocalNativeSeekRefused = "seek is not supported on the local exclusive output";

// The computer's own exclusive player, as its driver steers it.
class ExclusivePlayer {
 public:
  virtual ~ExclusivePlayer() = default;

  virtual Status exclusive_pause() = 0;
  virtual Status exclusive_resume() = 0;
  virtual Status exclusive_stop() = 0;
};

// The program's records of the renderer a command steers, above this level. Called on the
// command's thread; no member holds the state lock past its return.
class RendererRecords {
 public:
  virtual ~RendererRecords() = default;

  // The renderer's AVTransport, found by id through the program's control-URL resolver, which
  // reads its control URL again after a connection-level failure.
  virtual upnp::AvTransportClient avtransport(std::string_view renderer_id) = 0;
  // The record as the program holds it now. Errors: "poisoned lock: another task failed
  // inside", "Renderer {id} not found".
  virtual Result<renderer::Renderer> record_now(std::string_view renderer_id) = 0;
  virtual bool records_poisoned() const = 0;
  // The proxy session of the renderer's current stream keeps `ip` as its renderer's address.
  virtual void keep_stream_renderer_ip(std::string_view renderer_id, std::string_view ip) = 0;
};

// One command's inputs. `renderer` is the command's private copy of the record; a client left
// null is one the program was built without, and its steps answer "not available yet".
struct DriverCall {
  const renderer::Renderer& renderer;
  const play_wire::PlayWire& wire;
  RendererRecords& records;
  // What the UPnP family's pause, resume and seek need of the program.
  avtransport_roads::PauseHolds& holds;
  avtransport_roads::ResumeWait& resume_wait;
  avtransport_roads::LocalFileStreams& local_files;
  // The program's listening evidence, which the exclusive player's steps report to.
  listening_evidence::ListeningEvidence& evidence;
  bluesound::BluosControl* bluos = nullptr;
  ExclusivePlayer* exclusive = nullptr;
};

// What the volume roads note above this level, for the renderer of one call.
class VolumeRoads {
 public:
  virtual ~VolumeRoads() = default;

  // The RAAT port the device answers on now (nothing: none answers); `probed` marks the record
  // re-probed.
  virtual void note_raat_port(std::optional<std::uint16_t> port, bool probed) = 0;
  // The KEF native road answered: the renderer's level is not fixed.
  virtual void note_native_volume() = 0;
  // A RenderingControl read gave a non-zero level on a renderer marked fixed.
  virtual void note_nonzero_read() = 0;
  // SetVolume over RenderingControl at `url`, with the read-back that tells a fixed level.
  virtual Status set_rendering_control_volume(const std::string& url, std::uint8_t volume) = 0;
};

// One volume command's inputs: the record's copy, the wire, the program's protocol clients
// (null: "not available yet") and the records the KEF and RAAT roads keep between calls.
struct VolumeCall {
  const renderer::Renderer& renderer;
  const play_wire::PlayWire& wire;
  VolumeRoads& roads;
  kef_w2_volume::NativeFailures& kef_failures;
  raat::RaatVolumeBreakers& raat_breakers;
  const raat_code_signing::SharedCodeSigningRecords& signing;
  bluesound::BluosControl* bluos = nullptr;
  kef_w2_volume::KefVolumeClient* kef = nullptr;
  raat::RaatControl* raat = nullptr;
};

// A protocol's volume, 0 to 100 as the device reports it.
class VolumeDriver {
 public:
  virtual ~VolumeDriver() = default;
  // Why a set has no road on this record; nothing when it has one.
  virtual std::optional<std::string> set_refusal(const renderer::Renderer& renderer) const = 0;
  // The level, or the reason it cannot be read now.
  virtual Result<std::uint8_t> get_volume(const VolumeCall& call) const = 0;
  virtual Status set_volume(const VolumeCall& call, std::uint8_t volume) const = 0;
};

// The road a play takes on a protocol: the computer's own exclusive output, a BluOS player's
// HTTP API, or the UPnP family's AVTransport and OpenHome Playlist strategies.
enum class PlayRoad { exclusive_output, bluos, upnp_family };

// A BluOS player's stop, at its address.
using BluosStop = std::function<Status(const std::string& ip)>;

class RendererDriver {
 public:
  virtual ~RendererDriver() = default;
  // The protocol's name, as the logs and tests call it.
  virtual std::string_view name() const = 0;
  virtual Status stop(const DriverCall& call) const = 0;
  virtual Status pause(const DriverCall& call) const = 0;
  virtual Status resume(const DriverCall& call) const = 0;
  virtual Status seek(const DriverCall& call, std::uint32_t seconds) const = 0;
  // The seek a resume sends to go back to where the pause left: the seek alone, with no
  // fallback stream and nothing logged.
  virtual Status plain_seek(const DriverCall& call, std::uint32_t seconds) const;
  // The stop a renderer is sent when it gives the music up (a zone switch, the computer's own
  // output taking over): straight to the record's AVTransport control URL, else to its Playlist
  // URL, with no re-resolve and no beacon; a record with neither is sent nothing.
  virtual Status release_stop(const renderer::Renderer& renderer, const play_wire::PlayWire& wire,
                              const BluosStop& bluos_stop) const;
  // The road a play on this protocol takes.
  virtual PlayRoad play_road() const = 0;
  // Whether the transport monitor watches this protocol again after a resume.
  virtual bool rearms_monitor_after_resume() const { return true; }
  virtual const VolumeDriver& volume() const = 0;
};

// The driver table: the one place a renderer's kind picks its protocol.
const RendererDriver& driver_for(renderer::TransportKind kind);
// The driver of `renderer`'s kind.
const RendererDriver& driver_of(const renderer::Renderer& renderer);

// The drivers driver_for chooses from, each in its protocol's folder.
const RendererDriver& local_exclusive_driver();
const RendererDriver& bluos_driver();
const RendererDriver& upnp_driver();
const RendererDriver& openhome_driver();
const RendererDriver& raat_driver();

}  // namespace corvane::renderer_driver
