#include "upnp/service_client.hpp"

#include "upnp/soap/action.hpp"

namespace corvane::upnp {

ServiceRoad ServiceRoad::kept(ServiceEndpoint endpoint) {
  ServiceRoad road;
  road.kept_ = std::make_shared<const KeptEndpoint>(KeptEndpoint{std::move(endpoint.control_url), endpoint.service_type});
  road.cancellation_ = std::move(endpoint.cancellation);
  return road;
}

ServiceRoad ServiceRoad::under(std::shared_ptr<CancellationToken> cancellation) const {
  ServiceRoad copy = *this;
  copy.cancellation_ = std::move(cancellation);
  return copy;
}

Result<std::string> ServiceRoad::operator()(std::string_view action, std::string_view argument_xml) const {
  if (cancellation_ && cancellation_->is_cancelled()) return fail(std::string(kHttpCancelledText));
  if (road_) return road_->send(action, argument_xml);
  if (run_action_) return run_action_(action, argument_xml);
  if (kept_) return soap::soap_action(kept_->control_url, kept_->service_type, action, argument_xml, cancellation_);
  return soap::soap_action(control_url_, service_type_, action, argument_xml, cancellation_);
}

}  // namespace corvane::upnp
