#pragma once
// The renderer probes a program registers for discovery when it is built: the UPnP driver's
// Sink protocol probe and the RAAT driver's probe.

#include "discovery/renderer_probes.hpp"
#include "registry/raat_code_signing.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::upnp {

// Hosts refusing the RAAT volume script for its signature are noted in `signing` (usually the
// state's).
RendererProbes program_renderer_probes(raat_code_signing::SharedCodeSigningRecords signing);
// The probes of the program that built `state`, built once on first use with the state's
// signing records; they live as long as the state.
const RendererProbes& program_renderer_probes_of(const app_state_lock::AppStateLock& state);

}  // namespace corvane::upnp
