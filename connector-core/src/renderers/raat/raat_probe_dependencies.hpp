#pragma once
// The description fetch's probe services with the RAAT client's port search and volume read,
// for a process that runs the RAAT client.

#include "discovery/probe_dependencies.hpp"
#include "registry/raat_code_signing.hpp"

namespace corvane::raat {

upnp::ProbeDependencies discovery_probe_dependencies_with_raat(raat_code_signing::SharedCodeSigningRecords signing);

}  // namespace corvane::raat
