#pragma once
// The UPnP driver's answer to the description fetch's Sink protocol probe: GetProtocolInfo on
// the device's ConnectionManager.

#include "discovery/renderer_probes.hpp"

namespace corvane::upnp {

class SoapSinkProtocolProbe final : public SinkProtocolProbe {
 public:
  Result<std::vector<std::string>> get_protocol_info(const std::string& connection_manager_url,
                                                     const Cancellation& cancellation) const override;
};

}  // namespace corvane::upnp
