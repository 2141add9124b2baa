#pragma once
// The app's answer to discovery: the SOOD listener and subnet scan of the RAAT client, the
// SOOD-to-UPnP upgrades and cloud guidance of renderers seen by SOOD, and the volume monitors
// of the transport commands all live in this process.

#include <memory>

#include "common/background_tasks.hpp"
#include "discovery/discovery_listener.hpp"
#include "renderers/raat/sood_subnet_scan.hpp"
#include "renderers/upnp/upnp_sood_upgrade.hpp"

namespace corvane::transport {
class TransportAreas;
}

namespace corvane::app {

class AppDiscoveryListener final : public upnp::DiscoveryListener {
 public:
  // The follow-up probes run on `follow_ups`, which the app owns; once it is gone none starts.
  // The volume monitors run on `transport`, the program's transport side, which the state the
  // discovery loops hold keeps alive.
  AppDiscoveryListener(std::weak_ptr<runtime::BackgroundTasks> follow_ups, transport::TransportAreas& transport);

  void start_sood_announce_listener(const upnp::DiscoveryContext& context,
                                    std::shared_ptr<upnp::SoodSocket> listener) override;
  void start_sood_subnet_scan(const upnp::DiscoveryContext& context,
                              std::shared_ptr<upnp::SoodSocket> persistent) override;

  void start_maintenance_sood_upnp_upgrades(const upnp::DiscoveryContext& context) override;
  void start_sood_upnp_upgrade(const upnp::DiscoveryContext& context, const std::string& ip,
                               const std::string& renderer_id) override;
  void start_sood_intelligence_probe(const upnp::DiscoveryContext& context, const std::string& renderer_id) override;

  void start_renderer_volume_monitor(const std::shared_ptr<events::CorvaneEventEmitter>& emitter,
                                     const std::shared_ptr<app_state_lock::AppStateLock>& state,
                                     const renderer::Renderer& renderer) override;

 private:
  std::weak_ptr<runtime::BackgroundTasks> follow_ups_;
  transport::TransportAreas& transport_;
  upnp::SoodScanStarter sood_scans_;
  const std::shared_ptr<upnp_sood_upgrade::UpgradesInFlight> upgrades_in_flight_ =
      std::make_shared<upnp_sood_upgrade::UpgradesInFlight>();
};

}  // namespace corvane::app
