#pragma once
// The probe services of the description fetch, filled from the modules that answer each
// question; it sits above discovery, beside the renderer clients it fills them from. Members
// whose module is not in this build stay unset, so a fetch names them instead of guessing. The RAAT port search finds no port and the RAAT volume read
// fails "RAAT volume read is not available".

#include "discovery/probe_dependencies.hpp"
#include "registry/raat_code_signing.hpp"

namespace corvane::upnp {

// Hosts refusing a script for its signature are noted in `signing` (usually the state's).
ProbeDependencies discovery_probe_dependencies(raat_code_signing::SharedCodeSigningRecords signing);

}  // namespace corvane::upnp
