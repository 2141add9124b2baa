#include "discovery/discovery_hooks.hpp"

#include <mutex>

#include "discovery/discovery_cycle.hpp"

namespace corvane::upnp {

void start_sood_announce_listener(const DiscoveryContext&, std::shared_ptr<SoodSocket>) {}

void start_sood_subnet_scan(const DiscoveryContext&, std::shared_ptr<SoodSocket>) {}

void start_maintenance_sood_upnp_upgrades(const DiscoveryContext&) {}

namespace {

struct StarterSlot {
  std::mutex mutex;
  VolumeMonitorStarter starter;  // guarded by mutex
};

StarterSlot& starter_slot() {
  static StarterSlot slot;
  return slot;
}

}  // namespace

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
