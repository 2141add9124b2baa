#pragma once
// The discovery cycle's status event, built apart from the cycle so that the cycle's coroutines
// compile without the JSON header.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace corvane::events {
class CorvaneEventEmitter;
}

namespace corvane::upnp {

// Emits the status of a finished SSDP pass: {"elapsed_ms", "phase": "ssdp_complete",
// "renderers", "ssdp_locations", "ssdp_new", "total_renderers"}.
void emit_ssdp_complete_status(events::CorvaneEventEmitter& emitter, std::uint64_t elapsed_ms,
                               const std::vector<std::string>& renderers, std::size_t ssdp_locations,
                               std::uint32_t ssdp_new);

}  // namespace corvane::upnp
