#include "upnp/service_client.hpp"

#include "upnp/soap/action.hpp"

namespace corvane::upnp {

Result<std::string> ServiceRoad::operator()(std::string_view action, std::string_view argument_xml) const {
  if (road_) return road_->send(action, argument_xml);
  if (run_action_) return run_action_(action, argument_xml);
  if (endpoint_.cancellation && endpoint_.cancellation->is_cancelled()) return fail(std::string(kHttpCancelledText));
  return soap::soap_action(endpoint_.control_url, endpoint_.service_type, action, argument_xml, endpoint_.cancellation);
}

}  // namespace corvane::upnp
