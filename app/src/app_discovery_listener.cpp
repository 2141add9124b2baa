#include "app_discovery_listener.hpp"

#include <chrono>
#include <functional>
#include <thread>

#include "common/runtime.hpp"
#include "model/renderer_profile.hpp"
#include "model/transport_kind.hpp"
#include "common/thread_name.hpp"
#include "discovery/discovery_cycle.hpp"
#include "renderers/guided_probes.hpp"
#include "renderers/raat/sood_announce_listener.hpp"
#include "renderers/raat/sood_subnet_scan.hpp"
#include "renderers/upnp/sood_upnp_probe.hpp"
#include "renderers/upnp/upnp_sood_upgrade.hpp"
#include "transport/transport_poll_gate.hpp"
#include "transport/transport_runtime.hpp"
#include "transport/volume_monitors.hpp"

namespace corvane::app {
namespace {

upnp::SoodUpnpProbeContext sood_probe_context(const upnp::DiscoveryContext& context) {
  return {context.state, context.emitter, context.listener, context.services};
}

// A follow-up waits on the network for up to half a minute: a thread of its own, so the
// discovery pool stays free for the cycles. Once the app that owns the threads is gone, none starts.
void run_follow_up(const std::weak_ptr<runtime::BackgroundTasks>& follow_ups, const char* name,
                   std::function<void()> work) {
  const auto owner = follow_ups.lock();
  if (!owner) return;
  (void)owner->spawn(name, std::move(work));
}

}  // namespace

AppDiscoveryListener::AppDiscoveryListener(std::weak_ptr<runtime::BackgroundTasks> follow_ups,
                                           transport::TransportAreas& transport)
    : follow_ups_(std::move(follow_ups)), transport_(transport) {}

void AppDiscoveryListener::start_sood_announce_listener(const upnp::DiscoveryContext& context,
                                                        std::shared_ptr<upnp::SoodSocket> listener) {
  upnp::start_sood_announce_listener_task(context, std::move(listener));
}

void AppDiscoveryListener::start_sood_subnet_scan(const upnp::DiscoveryContext& context,
                                                  std::shared_ptr<upnp::SoodSocket> persistent) {
  sood_scans_.start(context, std::move(persistent));
}

void AppDiscoveryListener::start_maintenance_sood_upnp_upgrades(const upnp::DiscoveryContext& context) {
  const auto owner = follow_ups_.lock();
  if (!owner) return;
  upnp_sood_upgrade::spawn_maintenance_sood_upnp_upgrades(*owner, upgrades_in_flight_, {sood_probe_context(context), {}});
}

void AppDiscoveryListener::start_sood_upnp_upgrade(const upnp::DiscoveryContext& context, const std::string& ip,
                                                   const std::string& renderer_id) {
  run_follow_up(follow_ups_, "sood-upnp-probe", [probe = sood_probe_context(context), ip, renderer_id] {
    upnp::probe_upnp_for_sood_device(ip, renderer_id, probe);
  });
}

void AppDiscoveryListener::start_sood_intelligence_probe(const upnp::DiscoveryContext& context,
                                                         const std::string& renderer_id) {
  if (!context.runtime) return;
  // Three seconds after the insertion, when the UPnP probe has had its first look.
  context.runtime->run_after(
      std::chrono::seconds(3),
      [follow_ups = follow_ups_, state = context.state, renderer_id] {
        run_follow_up(follow_ups, "guidance-probe",
                      [state, renderer_id] { intelligence::background_intelligence_probe(renderer_id, state); });
      },
      "background intelligence probe");
}

void AppDiscoveryListener::start_renderer_volume_monitor(const std::shared_ptr<events::CorvaneEventEmitter>& emitter,
                                                         const std::shared_ptr<app_state_lock::AppStateLock>& state,
                                                         const renderer::Renderer& renderer) {
  // A renderer (re)registered by discovery is worth asking again at once.
  transport::runtime_of(*state).poll_gate.clear_renderer(renderer.id);
  // A BluOS player has neither a RAAT port nor a RenderingControl URL: its volume is its /Status.
  if (renderer::transport_kind_of(renderer) == renderer::TransportKind::bluesound) {
    bluesound::start_volume_monitor(renderer.id, renderer.ip, emitter, state, transport_);
    return;
  }
  upnp::upnp_volume_monitor::spawn_renderer_volume_monitor(
      {renderer.id, renderer.ip, renderer.raat_port, renderer.volume_url, renderer.fixed_volume, renderer.name,
       renderer.manufacturer, renderer.model, renderer::device_profile_of(renderer)},
      emitter, state, transport_);
}

}  // namespace corvane::app
