#include "renderers/raat/raat_discovery_probe.hpp"

#include "renderers/raat/raat_volume.hpp"

namespace corvane::raat {

RaatClientProbe::RaatClientProbe(raat_code_signing::SharedCodeSigningRecords signing) : signing_(std::move(signing)) {}

std::optional<std::uint16_t> RaatClientProbe::discover_raat_port(const std::string& ip,
                                                                 const upnp::Cancellation& cancellation) const {
  if (cancellation && cancellation->is_cancelled()) return std::nullopt;
  return discover_raat_port_blocking(signing_, ip);
}

Status RaatClientProbe::probe_raat_volume(const std::string& ip, std::uint16_t port,
                                          const upnp::Cancellation& cancellation) const {
  if (cancellation && cancellation->is_cancelled()) return fail("cancelled");
  auto volume = probe_get_volume_blocking(signing_, ip, port);
  if (!volume) return fail(volume.error().message);
  return {};
}

bool RaatClientProbe::load_script_rejected_invalid_code_signature(std::string_view error_text) const {
  return raat_code_signing::load_script_rejected_invalid_code_signature(error_text);
}

void RaatClientProbe::note_invalid_code_signature_host(const std::string& ip) const {
  raat_code_signing::note_invalid_code_signature_host(*signing_, ip);
}

}  // namespace corvane::raat
