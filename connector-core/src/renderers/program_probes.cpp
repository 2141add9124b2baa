#include "renderers/program_probes.hpp"

#include "renderers/raat/raat_discovery_probe.hpp"
#include "renderers/upnp/sink_protocol_probe.hpp"

namespace corvane::upnp {

RendererProbes program_renderer_probes(raat_code_signing::SharedCodeSigningRecords signing) {
  RendererProbes probes;
  probes.register_sink_protocol_probe(std::make_shared<SoapSinkProtocolProbe>());
  probes.register_raat_probe(std::make_shared<raat::RaatClientProbe>(std::move(signing)));
  return probes;
}

}  // namespace corvane::upnp
