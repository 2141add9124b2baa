#include "renderers/program_probes.hpp"

#include <mutex>

#include "renderers/raat/raat_discovery_probe.hpp"
#include "renderers/upnp/sink_protocol_probe.hpp"
#include "state/app_state_lock.hpp"

namespace corvane::upnp {
namespace {

struct ProgramRendererProbes {
  std::once_flag built;
  RendererProbes probes;  // set once, under `built`
};

}  // namespace

RendererProbes program_renderer_probes(raat_code_signing::SharedCodeSigningRecords signing) {
  RendererProbes probes;
  probes.register_sink_protocol_probe(std::make_shared<SoapSinkProtocolProbe>());
  probes.register_raat_probe(std::make_shared<raat::RaatClientProbe>(std::move(signing)));
  return probes;
}

const RendererProbes& program_renderer_probes_of(const app_state_lock::AppStateLock& state) {
  auto& part = state.part<ProgramRendererProbes>();
  std::call_once(part.built, [&] { part.probes = program_renderer_probes(raat_code_signing::records_of(state)); });
  return part.probes;
}

}  // namespace corvane::upnp
