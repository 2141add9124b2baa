#pragma once
// The renderer probes of a test or bench that runs no RAAT client: the UPnP driver's real Sink
// protocol probe, and a RAAT probe that finds no port and reads no volume, with the program's
// code-signing rule and records.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "discovery/renderer_probes.hpp"
#include "registry/raat_code_signing.hpp"
#include "renderers/upnp/sink_protocol_probe.hpp"

namespace corvane::testing {

class NoRaatClientProbe final : public upnp::RaatProbe {
 public:
  explicit NoRaatClientProbe(raat_code_signing::SharedCodeSigningRecords signing) : signing_(std::move(signing)) {}

  std::optional<std::uint16_t> discover_raat_port(const std::string&, const upnp::Cancellation&) const override {
    return std::nullopt;
  }
  Status probe_raat_volume(const std::string&, std::uint16_t, const upnp::Cancellation&) const override {
    return fail("RAAT volume read is not available");
  }
  bool load_script_rejected_invalid_code_signature(std::string_view error_text) const override {
    return raat_code_signing::load_script_rejected_invalid_code_signature(error_text);
  }
  void note_invalid_code_signature_host(const std::string& ip) const override {
    raat_code_signing::note_invalid_code_signature_host(*signing_, ip);
  }

 private:
  raat_code_signing::SharedCodeSigningRecords signing_;
};

inline upnp::RendererProbes renderer_probes_without_raat(raat_code_signing::SharedCodeSigningRecords signing) {
  upnp::RendererProbes probes;
  probes.register_sink_protocol_probe(std::make_shared<upnp::SoapSinkProtocolProbe>());
  probes.register_raat_probe(std::make_shared<NoRaatClientProbe>(std::move(signing)));
  return probes;
}

}  // namespace corvane::testing
