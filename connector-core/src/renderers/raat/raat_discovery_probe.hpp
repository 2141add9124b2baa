#pragma once
// The RAAT driver's answer to the description fetch's RAAT probe: the RAAT client's port search
// and volume read, and the code-signing records that keep the hosts refusing its script.

#include "discovery/renderer_probes.hpp"
#include "registry/raat_code_signing.hpp"

namespace corvane::raat {

class RaatClientProbe final : public upnp::RaatProbe {
 public:
  // Hosts refusing the script for its signature are noted in `signing` (usually the state's).
  explicit RaatClientProbe(raat_code_signing::SharedCodeSigningRecords signing);

  std::optional<std::uint16_t> discover_raat_port(const std::string& ip,
                                                  const upnp::Cancellation& cancellation) const override;
  Status probe_raat_volume(const std::string& ip, std::uint16_t port,
                           const upnp::Cancellation& cancellation) const override;
  bool load_script_rejected_invalid_code_signature(std::string_view error_text) const override;
  void note_invalid_code_signature_host(const std::string& ip) const override;

 private:
  raat_code_signing::SharedCodeSigningRecords signing_;
};

}  // namespace corvane::raat
