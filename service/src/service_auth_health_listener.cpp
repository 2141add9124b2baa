#include "service_auth_health_listener.hpp"

#include <nlohmann/json.hpp>

#include "transport/transport_event_delivery.hpp"

namespace corvane::service_auth {

void ServiceAuthHealthListener::forward_to_service_subscribers(std::string_view event, const nlohmann::json& payload) {
  transport_->event_delivery().forward_transport_event(event, payload);
}

}  // namespace corvane::service_auth
