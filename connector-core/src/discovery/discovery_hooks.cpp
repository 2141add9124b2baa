#include "discovery/discovery_hooks.hpp"

#include <mutex>

#include "discovery/discovery_cycle.hpp"

namespace corvane::upnp {

namespace {

struct StarterSlot {
  std::mutex mutex;
  VolumeMonitorStarter starter;  // guarded by mutex
};

StarterSlot& starter_slot() {
  static StarterSlot slot;
  return slot;
}

SoodScanStarter& sood_scan_slot() {
  static SoodScanStarter starter;  // guarded by starter_slot().mutex
  return starter;
}

SoodScanStarter& sood_listener_slot() {
  static SoodScanStarter starter;  // guarded by starter_slot().mutex
  return starter;
}

SoodFollowUps& follow_ups_slot() {
  static SoodFollowUps follow_ups;  // guarded by starter_slot().mutex
  return follow_ups;
}

SoodFollowUps current_follow_ups() {
  std::lock_guard lock(starter_slot().mutex);
  return follow_ups_slot();
}

}  // namespace

void install_sood_follow_ups(SoodFollowUps follow_ups) {
  std::lock_guard lock(starter_slot().mutex);
  follow_ups_slot() = std::move(follow_ups);
}

void start_maintenance_sood_upnp_upgrades(const DiscoveryContext& context) {
  if (const auto follow_ups = current_follow_ups(); follow_ups.maintenance_upgrades) {
    follow_ups.maintenance_upgrades(context);
  }
}

void start_sood_upnp_upgrade(const DiscoveryContext& context, const std::string& ip, const std::string& renderer_id) {
  if (const auto follow_ups = current_follow_ups(); follow_ups.upnp_upgrade) {
    follow_ups.upnp_upgrade(context, ip, renderer_id);
  }
}

void start_sood_intelligence_probe(const DiscoveryContext& context, const std::string& renderer_id) {
  if (const auto follow_ups = current_follow_ups(); follow_ups.intelligence_probe) {
    follow_ups.intelligence_probe(context, renderer_id);
  }
}

void install_sood_scan_starter(SoodScanStarter starter) {
  std::lock_guard lock(starter_slot().mutex);
  sood_scan_slot() = std::move(starter);
}

void start_sood_subnet_scan(const DiscoveryContext& context, std::shared_ptr<SoodSocket> persistent) {
  SoodScanStarter starter;
  {
    std::lock_guard lock(starter_slot().mutex);
    starter = sood_scan_slot();
  }
  if (starter) starter(context, std::move(persistent));
}

void install_sood_announce_listener(SoodScanStarter starter) {
  std::lock_guard lock(starter_slot().mutex);
  sood_listener_slot() = std::move(starter);
}

void start_sood_announce_listener(const DiscoveryContext& context, std::shared_ptr<SoodSocket> listener) {
  SoodScanStarter starter;
  {
    std::lock_guard lock(starter_slot().mutex);
    starter = sood_listener_slot();
  }
  if (starter) starter(context, std::move(listener));
}

void install_volume_monitor_starter(VolumeMonitorStarter starter) {
  auto& slot = starter_slot();
  std::lock_guard lock(slot.mutex);
  slot.starter = std::move(starter);
}

void start_renderer_volume_monitor(const DiscoveryContext& context, const renderer::Renderer& renderer) {
  VolumeMonitorStarter starter;
  {
    auto& slot = starter_slot();
    std::lock_guard lock(slot.mutex);
    starter = slot.starter;
  }
  if (starter) starter(context.emitter, context.state, renderer);
}

namespace {

struct RaatProbes {
  RaatPortFinder finder;
  RaatVolumeProbe probe;
};

RaatProbes& raat_probes() {
  static RaatProbes probes;  // guarded by starter_slot().mutex
  return probes;
}

}  // namespace

void install_raat_probes(RaatPortFinder finder, RaatVolumeProbe probe) {
  std::lock_guard lock(starter_slot().mutex);
  raat_probes() = {std::move(finder), std::move(probe)};
}

std::optional<std::uint16_t> discover_raat_port(const std::string& ip, const Cancellation& cancellation) {
  RaatPortFinder finder;
  {
    std::lock_guard lock(starter_slot().mutex);
    finder = raat_probes().finder;
  }
  if (!finder || (cancellation && cancellation->is_cancelled())) return std::nullopt;
  return finder(ip);
}

Status probe_raat_volume(const std::string& ip, std::uint16_t port, const Cancellation& cancellation) {
  RaatVolumeProbe probe;
  {
    std::lock_guard lock(starter_slot().mutex);
    probe = raat_probes().probe;
  }
  if (!probe) return fail("RAAT volume read is not available");
  if (cancellation && cancellation->is_cancelled()) return fail("cancelled");
  return probe(ip, port);
}

}  // namespace corvane::upnp
