#include "renderers/upnp/sink_protocol_probe.hpp"

#include "renderers/upnp/get_protocol_info.hpp"

namespace corvane::upnp {

Result<std::vector<std::string>> SoapSinkProtocolProbe::get_protocol_info(const std::string& connection_manager_url,
                                                                          const Cancellation& cancellation) const {
  return soap::get_protocol_info(connection_manager_url, cancellation);
}

}  // namespace corvane::upnp
