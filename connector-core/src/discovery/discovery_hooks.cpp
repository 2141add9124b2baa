#include "discovery/discovery_hooks.hpp"

#include <mutex>

#include "discovery/discovery_cycle.hpp"

namespace corvane::upnp {

void start_maintenance_sood_upnp_upgrades(const DiscoveryContext&) {}

void start_sood_upnp_upgrade(const DiscoveryContext&, const std::string&, const std::string&) {}

void start_sood_intelligence_probe(const DiscoveryContext&, const std::string&) {}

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

}  // namespace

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

std::optional<std::uint16_t> discover_raat_port(const std::string&, const Cancellation&) { return std::nullopt; }

Status probe_raat_volume(const std::string&, std::uint16_t, const Cancellation&) {
  return fail("RAAT volume read is not available");
}

}  // namespace corvane::upnp
