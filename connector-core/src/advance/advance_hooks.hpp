#pragma once
// The track advance as the transport monitors and the track-end gate reach it: their hook
// slots filled with this folder's operations.

#include "transport/transport_neighbours.hpp"

namespace corvane::advance_hooks {

// Every track-advance slot of the transport neighbours except the radio and last-session ones.
void fill_transport_slots(transport_neighbours::TrackAdvance& slots);
// The start-grace facts the track-end gate reads.
void install_track_end_readers();

}  // namespace corvane::advance_hooks
