#pragma once
// Before the computer's own output plays exclusively, the network renderer that is playing
// gives the music up: it is stopped by its family and stops being the active renderer, and every
// transport monitor ends.

#include "renderers/upnp/play_wire.hpp"
#include "transport/transport_command_support.hpp"

namespace corvane::transport {
class TransportAreas;
}

namespace corvane::commands {

// `areas` is the transport side of the program that owns `state`.
// Failures to stop the renderer are logged and ignored: the local play goes on. An active
// local-native renderer is left alone; the monitors are aborted in every case.
void stop_active_network_for_local_ownership(transport::TransportAreas& areas, const SharedState& state,
                                             const play_wire::PlayWire& wire = play_wire::PlayWire::real());

}  // namespace corvane::commands
