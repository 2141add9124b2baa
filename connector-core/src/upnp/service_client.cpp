#include "upnp/service_client.hpp"

#include "upnp/soap/action.hpp"

namespace corvane::upnp {

ServiceRoad::ServiceRoad(ServiceEndpoint endpoint)
    : target_(std::make_shared<const Target>(Target{std::move(endpoint.control_url), endpoint.service_type})),
      cancellation_(std::move(endpoint.cancellation)) {}

ServiceRoad ServiceRoad::under(std::shared_ptr<CancellationToken> cancellation) const {
  ServiceRoad copy = *this;
  copy.cancellation_ = std::move(cancellation);
  return copy;
}

Result<std::string> ServiceRoad::operator()(std::string_view action, std::string_view argument_xml) const {
  if (cancellation_ && cancellation_->is_cancelled()) return fail(std::string(kHttpCancelledText));
  if (road_) return road_->send(action, argument_xml);
  if (run_action_) return (*run_action_)(action, argument_xml);
  return soap::soap_action(target_->control_url, target_->service_type, action, argument_xml, cancellation_);
}

}  // namespace corvane::upnp
