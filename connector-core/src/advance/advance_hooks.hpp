#pragma once
// The track advance as the track-end gate reaches it: its hook slots filled with this
// folder's operations (the monitors reach it through advance/track_advance_listener.hpp).

#include "transport/transport_neighbours.hpp"

namespace corvane::advance_hooks {

// Every track-advance slot of the transport neighbours except the last-session one.
void fill_transport_slots(transport_neighbours::TrackAdvance& slots);
// The start-grace facts the track-end gate reads.
void install_track_end_readers();

}  // namespace corvane::advance_hooks
