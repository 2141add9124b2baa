#pragma once
// What every transport command shares: a copy of the renderer taken under the state lock, the
// opening beacon, the AVTransport actions sent through the renderer's control URL (refreshed
// once after a connection-level failure).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"
#include "renderers/upnp/play_wire.hpp"
#include "model/renderer.hpp"
#include "state/app_state_lock.hpp"

namespace corvane::control_url {
class ControlUrlNetwork;
}

namespace corvane::commands {

using SharedState = std::shared_ptr<app_state_lock::AppStateLock>;

using app_state_lock::copy_renderer;

// Level "info", category "transport", message "{word} → {name}", data {"command", "renderer",
// "ip"} and `extra`.
void write_transport_beacon(std::string_view word, std::string_view message, std::string_view name,
                            std::string_view ip, const nlohmann::json& extra);

// An AVTransport action on the renderer found by id, on `wire`; `network` re-reads its control
// URL when the action cannot reach it.
Result<std::string> soap_avt_action(control_url::ControlUrlNetwork& network, const SharedState& state,
                                    const play_wire::PlayWire& wire,
                                    std::string_view renderer_id, std::string_view action,
                                    std::string_view argument_xml);
// The renderer's AVTransport, every action sent as soap_avt_action sends it.
upnp::AvTransportClient avtransport_for(control_url::ControlUrlNetwork& network, const SharedState& state,
                                        const play_wire::PlayWire& wire,
                                        std::string_view renderer_id);

}  // namespace corvane::commands
