#pragma once
// The service has no page: the authentication health and "session_expired" go to the desktop
// application subscribed to its socket, kept for later delivery when none is.

#include <memory>

#include "auth/auth_health_listener.hpp"
#include "transport/transport_listener.hpp"

namespace corvane::service_auth {

class ServiceAuthHealthListener final : public auth::AuthHealthListener {
 public:
  // Forwards through the delivery of the service's transport listener.
  explicit ServiceAuthHealthListener(std::shared_ptr<transport::TransportListener> transport)
      : transport_(std::move(transport)) {}
  void forward_to_service_subscribers(std::string_view event, const nlohmann::json& payload) override;

 private:
  const std::shared_ptr<transport::TransportListener> transport_;
};

}  // namespace corvane::service_auth
