#pragma once
// The computer's own audio output as the rest of the application reaches it: the exclusive
// engine behind the play and transport commands' seams, the local-output renderers, and the
// watch over the output devices.

#include "neighbour_hooks.hpp"
#include "transport/transport_neighbours.hpp"

namespace corvane::app::hooks {

transport_neighbours::ExclusiveOutput exclusive_output_for_transport();
// Tells the web view when an exclusive session ends before its end ("exclusive-playback-ended").
void report_exclusive_session_ends(const AppHandle& app);

}  // namespace corvane::app::hooks
