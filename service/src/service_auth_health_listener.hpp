#pragma once
// The service has no page: the authentication health and "session_expired" go to the desktop
// application subscribed to its socket, kept for later delivery when none is.

#include <memory>

#include "auth/auth_health_listener.hpp"
#include "transport/transport_areas.hpp"

namespace corvane::service_auth {

class ServiceAuthHealthListener final : public auth::AuthHealthListener {
 public:
  // Forwards through the event delivery of the service's transport side.
  explicit ServiceAuthHealthListener(std::shared_ptr<transport::TransportAreas> transport)
      : transport_(std::move(transport)) {}
  void forward_to_service_subscribers(std::string_view event, const nlohmann::json& payload) override;

 private:
  const std::shared_ptr<transport::TransportAreas> transport_;
};

}  // namespace corvane::service_auth
