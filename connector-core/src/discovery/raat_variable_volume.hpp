#pragma once
// Whether a RAAT device lets this computer read (and so control) its volume.

#include <cstdint>
#include <string>

#include "discovery/renderer_probes.hpp"

namespace corvane::raat {

// True unless the device refused the volume-reading script for an invalid code signature;
// any other failure (a time-out, a closed connection) still counts as variable volume. A
// refusing host is noted through the probe.
bool has_variable_volume(const std::string& ip, std::uint16_t port, const upnp::RaatProbe& probe,
                         const upnp::Cancellation& cancellation = nullptr);

}  // namespace corvane::raat
