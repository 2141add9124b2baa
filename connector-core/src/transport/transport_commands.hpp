#pragma once
// The transport commands of the web view and the local transport bridge, per renderer family
// in a fixed order (the computer's exclusive output, BluOS, OpenHome-only, UPnP AVTransport):
// pause (by Pause, by Stop with a latched position, or by holding the proxy stream), resume
// (undoing whichever pause was used, and watching the renderer again), seek (with a freshly
// signed stream when a local file's seek fails), and stop. Blocking: each runs on a thread of
// its own; the state lock is held only to copy or record, never across a request or a wait.

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/result.hpp"
#include "model/device_profile.hpp"
#include "renderers/renderer_driver.hpp"
#include "renderers/upnp/play_wire.hpp"

namespace corvane::playback {
class PlayDiagnostics;
}

namespace corvane::app_state_lock {
class AppStateLock;
}
namespace corvane::transport {
class TransportAreas;
}
namespace corvane::control_url {
class ControlUrlNetwork;
}

namespace corvane::commands {

using SharedState = std::shared_ptr<app_state_lock::AppStateLock>;

inline constexpr std::chrono::seconds kHoldHaltWait{2};
inline constexpr std::chrono::milliseconds kHoldHaltPoll{25};
using renderer_driver::kLocalNativeSeekRefused;

// Each command runs on `areas`, the transport side of the program that owns `state`, and
// re-reads a UPnP renderer's control URL through `network`, that program's resolver network.
Status pause(transport::TransportAreas& areas, control_url::ControlUrlNetwork& network, const SharedState& state,
             std::string_view renderer_id,
             const play_wire::PlayWire& wire = play_wire::PlayWire::real());
// `diagnostics` are the play diagnostics of that program (null where it has none).
Status play(transport::TransportAreas& areas, playback::PlayDiagnostics* diagnostics,
            control_url::ControlUrlNetwork& network, const SharedState& state, std::string_view renderer_id, const play_wire::PlayWire& wire = play_wire::PlayWire::real());
Status seek(transport::TransportAreas& areas, control_url::ControlUrlNetwork& network, const SharedState& state,
            std::string_view renderer_id, std::uint32_t seconds, const play_wire::PlayWire& wire = play_wire::PlayWire::real());
Status stop(transport::TransportAreas& areas, control_url::ControlUrlNetwork& network, const SharedState& state,
            std::string_view renderer_id,
            const play_wire::PlayWire& wire = play_wire::PlayWire::real());

// The plain seek of the resume road: the driver's seek alone, no beacon and no fallback.
Status transport_seek(transport::TransportAreas& areas, control_url::ControlUrlNetwork& network, const SharedState& state,
                      std::string_view renderer_id, std::uint32_t seconds,
                      const play_wire::PlayWire& wire = play_wire::PlayWire::real());

}  // namespace corvane::commands
