#include "discovery/discovery_hooks.hpp"

namespace corvane::upnp {

void start_sood_announce_listener(const DiscoveryContext&, std::shared_ptr<SoodSocket>) {}

void start_sood_subnet_scan(const DiscoveryContext&, std::shared_ptr<SoodSocket>) {}

void start_maintenance_sood_upnp_upgrades(const DiscoveryContext&) {}

void start_renderer_volume_monitor(const DiscoveryContext&, const renderer::Renderer&) {}

std::optional<std::uint16_t> discover_raat_port(const std::string&, const Cancellation&) { return std::nullopt; }

Status probe_raat_volume(const std::string&, std::uint16_t, const Cancellation&) {
  return fail("RAAT volume read is not available");
}

}  // namespace corvane::upnp
