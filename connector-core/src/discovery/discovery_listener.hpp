#pragma once
// What discovery hands to the protocols and areas that live above it: the SOOD announcement
// listener and subnet scan (with the RAAT client), the SOOD-to-UPnP upgrades and the cloud
// guidance probe of renderers seen by SOOD, and a new renderer's volume monitor. Discovery
// calls them exactly where their work belongs; the process hands its listener to every
// DiscoveryContext it builds.
//
// Thread contract for every member: called on a discovery I/O thread or on a blocking-pool
// worker of the discovery runtime, never with the state lock held. A member must not block:
// work that waits on the network starts a task or a thread of its own and returns.

#include <memory>
#include <string>

#include "model/renderer.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}
namespace corvane::events {
class CorvaneEventEmitter;
}

namespace corvane::upnp {

struct DiscoveryContext;
struct SoodSocket;

class DiscoveryListener {
 public:
  virtual ~DiscoveryListener() = default;

  // Given the SOOD listener socket (port 9003, joined to 239.255.90.90) for the life of the
  // process.
  virtual void start_sood_announce_listener(const DiscoveryContext& context, std::shared_ptr<SoodSocket> listener) = 0;
  // After every cycle, with the persistent SOOD socket when it could be bound.
  virtual void start_sood_subnet_scan(const DiscoveryContext& context, std::shared_ptr<SoodSocket> persistent) = 0;

  // After maintenance cycles of the standard profile.
  virtual void start_maintenance_sood_upnp_upgrades(const DiscoveryContext& context) = 0;
  // For a RAAT renderer just registered from SOOD, or one that never became playable: looks
  // for the device's UPnP face at `ip` and folds the RAAT record into it.
  virtual void start_sood_upnp_upgrade(const DiscoveryContext& context, const std::string& ip,
                                       const std::string& renderer_id) = 0;
  // Three seconds after a RAAT renderer was registered from SOOD: the background
  // intelligence probe of that renderer.
  virtual void start_sood_intelligence_probe(const DiscoveryContext& context, const std::string& renderer_id) = 0;

  // For a renderer just registered whose volume is not fixed.
  virtual void start_renderer_volume_monitor(const std::shared_ptr<events::CorvaneEventEmitter>& emitter,
                                             const std::shared_ptr<app_state_lock::AppStateLock>& state,
                                             const renderer::Renderer& renderer) = 0;
};

// For a process (or a test) without those areas: no SOOD listener or scan runs, no follow-up
// and no volume monitor starts. A test derives from it to hear only the calls it checks.
class NoDiscoveryListener : public DiscoveryListener {
 public:
  void start_sood_announce_listener(const DiscoveryContext&, std::shared_ptr<SoodSocket>) override {}
  void start_sood_subnet_scan(const DiscoveryContext&, std::shared_ptr<SoodSocket>) override {}
  void start_maintenance_sood_upnp_upgrades(const DiscoveryContext&) override {}
  void start_sood_upnp_upgrade(const DiscoveryContext&, const std::string&, const std::string&) override {}
  void start_sood_intelligence_probe(const DiscoveryContext&, const std::string&) override {}
  void start_renderer_volume_monitor(const std::shared_ptr<events::CorvaneEventEmitter>&,
                                     const std::shared_ptr<app_state_lock::AppStateLock>&,
                                     const renderer::Renderer&) override {}
};

inline std::shared_ptr<DiscoveryListener> no_discovery_listener() { return std::make_shared<NoDiscoveryListener>(); }

}  // namespace corvane::upnp
