#pragma once
// The UPnP side of a renderer first seen by SOOD: its description looked for on the renderer's
// own address (the fixed descriptor candidates, its RAAT port first), merged into the SOOD
// record, which then moves to the UPnP device's id with the old key kept as an alias.
// Blocking: callers run it on a thread of their own or the blocking pool.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "discovery/discovery_listener.hpp"
#include "discovery/renderer_probes.hpp"
#include "model/renderer.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}
namespace corvane::events {
class CorvaneEventEmitter;
}

namespace corvane::upnp {

using SharedState = std::shared_ptr<app_state_lock::AppStateLock>;
using SharedEmitter = std::shared_ptr<events::CorvaneEventEmitter>;

// A control URL that is not the guessed AVTransport URL (or that came with a description), or
// an OpenHome playlist.
bool is_upnp_resolved(const renderer::Renderer& renderer);
bool is_raat_resolved(const renderer::Renderer& renderer);

// What a probe runs with; the services are the description fetch's.
struct SoodUpnpProbeContext {
  SharedState state;
  SharedEmitter emitter;
  // Starts the volume monitor after an upgrade; never null.
  std::shared_ptr<DiscoveryListener> listener;
  RendererProbes services;
};

// The background probe: skips a renderer that is both UPnP and RAAT resolved, and after an
// upgrade emits the list and starts a volume monitor for a renderer that gained a volume URL.
void probe_upnp_for_sood_device(const std::string& address, const std::string& key,
                                const SoodUpnpProbeContext& context);

// The probe before playback: always probes, with the caller's extra ports; neither emits nor
// starts a monitor.
void probe_upnp_for_sood_device_ondemand(const std::string& address, const std::string& key,
                                         const SoodUpnpProbeContext& context,
                                         const std::vector<std::uint16_t>& extra_ports);

// Under one hold of the state lock: the description merged into the record under `key` (when
// it is there) and the record moved to the description's id. Returns the final key; nothing
// when the lock is poisoned. `upgrade_line_prefix` leads the upgrade log line.
std::optional<std::string> merge_and_rekey(const SharedState& state, const std::string& key,
                                           const renderer::Renderer& description,
                                           std::string_view upgrade_line_prefix);

}  // namespace corvane::upnp
