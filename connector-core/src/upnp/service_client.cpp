#include "upnp/service_client.hpp"

#include <utility>

#include "upnp/soap/action.hpp"

namespace corvane::upnp {

RunAction soap_run_action(std::string control_url, std::string_view service_type,
                          std::shared_ptr<CancellationToken> cancellation) {
  return [control_url = std::move(control_url), service_type, cancellation = std::move(cancellation)](
             std::string_view action, std::string_view argument_xml) {
    return soap::soap_action(control_url, service_type, action, argument_xml, cancellation);
  };
}

}  // namespace corvane::upnp
