#pragma once
// The three questions asked of a renderer once its description is accepted: its RAAT port
// (and whether it refuses the volume script), its Sink protocols, and whether its AVTransport
// offers SetNextAVTransportURI. Each turns every failure into a neutral answer and logs it,
// so a renderer record is always completed. Blocking; the description fetch runs them
// side by side.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "discovery/renderer_probes.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::upnp {

struct RaatProbeAnswer {
  // Always absent here: the maker's IPC port is learned elsewhere.
  std::optional<std::uint16_t> quentra_ipc_port;
  std::optional<std::uint16_t> raat_port;
  bool volume_script_refused = false;
  bool probed = false;

  bool operator==(const RaatProbeAnswer&) const = default;
};

struct RaatProbeInput {
  std::string ip;
  std::string friendly_name;
  std::string udn;
  std::shared_ptr<app_state_lock::AppStateLock> state;
  bool is_roon_ready = false;
};

RaatProbeAnswer probe_raat(const RaatProbeInput& input, const RendererProbes& services,
                           const Cancellation& cancellation = nullptr);

// The Sink list of the ConnectionManager; empty for an empty URL (no request) or a failure.
std::vector<std::string> probe_sink_protocols(const std::string& connection_manager_url,
                                              const std::string& friendly_name, const RendererProbes& services,
                                              const Cancellation& cancellation = nullptr);

// False for an empty URL (no request) or any failure.
bool probe_set_next(const std::string& scpd_url, const std::string& friendly_name,
                    const Cancellation& cancellation = nullptr);

// The RAAT facts of a known, playable renderer for the device: (port, fixed volume). Looked
// up by id first; only when no renderer has that id, the first playable one at `ip`.
std::optional<std::pair<std::optional<std::uint16_t>, bool>> cached_raat_for_existing(
    app_state_lock::AppStateLock& state, const std::string& id, const std::string& ip);

}  // namespace corvane::upnp
