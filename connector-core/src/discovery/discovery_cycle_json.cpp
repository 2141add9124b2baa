#include "discovery/discovery_cycle_json.hpp"

#include <nlohmann/json.hpp>

#include "ipc/events.hpp"

namespace corvane::upnp {

void emit_ssdp_complete_status(events::CorvaneEventEmitter& emitter, std::uint64_t elapsed_ms,
                               const std::vector<std::string>& renderers, std::size_t ssdp_locations,
                               std::uint32_t ssdp_new) {
  nlohmann::json status = {{"elapsed_ms", elapsed_ms},
                           {"phase", "ssdp_complete"},
                           {"renderers", renderers},
                           {"ssdp_locations", ssdp_locations},
                           {"ssdp_new", ssdp_new},
                           {"total_renderers", renderers.size()}};
  emitter.emit_discovery_status(status);
}

}  // namespace corvane::upnp
