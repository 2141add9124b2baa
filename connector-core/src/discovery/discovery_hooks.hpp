#pragma once
// The places in discovery where protocols that are not part of this build yet take their
// turn: the SOOD announcement listener, the SOOD subnet scan, the SOOD-to-UPnP maintenance
// upgrades, a new renderer's volume monitor, and the RAAT port search and volume read of a
// described device. Each does nothing until its area exists (the volume monitor lives above
// discovery and is installed by the application); discovery calls them exactly where their
// work belongs.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "model/renderer.hpp"
#include "discovery/probe_dependencies.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}
namespace corvane::events {
class CorvaneEventEmitter;
}

namespace corvane::upnp {

struct DiscoveryContext;
struct SoodSocket;

// Given the SOOD listener socket (port 9003, joined to 239.255.90.90) for the life of the
// process.
void start_sood_announce_listener(const DiscoveryContext& context, std::shared_ptr<SoodSocket> listener);

// After every cycle, with the persistent SOOD socket when it could be bound.
void start_sood_subnet_scan(const DiscoveryContext& context, std::shared_ptr<SoodSocket> persistent);

using SoodScanStarter = std::function<void(const DiscoveryContext& context, std::shared_ptr<SoodSocket> persistent)>;
// Replaces what start_sood_subnet_scan runs (the scan lives with the RAAT client, above
// discovery); safe from any thread.
void install_sood_scan_starter(SoodScanStarter starter);
// Replaces what start_sood_announce_listener runs, for the same reason.
void install_sood_announce_listener(SoodScanStarter starter);

// After maintenance cycles of the standard profile.
void start_maintenance_sood_upnp_upgrades(const DiscoveryContext& context);

// For a RAAT renderer just registered from SOOD, or one that never became playable: looks for
// the device's UPnP face at `ip` and folds the RAAT record into it.
void start_sood_upnp_upgrade(const DiscoveryContext& context, const std::string& ip, const std::string& renderer_id);

// Three seconds after a RAAT renderer was registered from SOOD: the background intelligence
// probe of that renderer.
void start_sood_intelligence_probe(const DiscoveryContext& context, const std::string& renderer_id);

// What the three SOOD follow-ups above run; they live above discovery with the SOOD-to-UPnP
// upgrade and the cloud guidance, and are installed by the application.
struct SoodFollowUps {
  std::function<void(const DiscoveryContext& context)> maintenance_upgrades;
  std::function<void(const DiscoveryContext& context, const std::string& ip, const std::string& renderer_id)>
      upnp_upgrade;
  std::function<void(const DiscoveryContext& context, const std::string& renderer_id)> intelligence_probe;
};
// Replaces the installed follow-ups; safe from any thread.
void install_sood_follow_ups(SoodFollowUps follow_ups);

// For a renderer just registered whose volume is not fixed.
void start_renderer_volume_monitor(const DiscoveryContext& context, const renderer::Renderer& renderer);

using VolumeMonitorStarter =
    std::function<void(const std::shared_ptr<events::CorvaneEventEmitter>& emitter,
                       const std::shared_ptr<app_state_lock::AppStateLock>& state, const renderer::Renderer& renderer)>;
// Replaces the starter that start_renderer_volume_monitor calls; safe from any thread.
void install_volume_monitor_starter(VolumeMonitorStarter starter);

// The RAAT control port of a host, by the RAAT client the application installs; none without.
std::optional<std::uint16_t> discover_raat_port(const std::string& ip, const Cancellation& cancellation);

// A RAAT volume read through `port`, by the installed client.
Status probe_raat_volume(const std::string& ip, std::uint16_t port, const Cancellation& cancellation);

using RaatPortFinder = std::function<std::optional<std::uint16_t>(const std::string& ip)>;
using RaatVolumeProbe = std::function<Status(const std::string& ip, std::uint16_t port)>;
// The RAAT client lives above discovery; the application hands its two probes down here.
void install_raat_probes(RaatPortFinder finder, RaatVolumeProbe probe);

}  // namespace corvane::upnp
