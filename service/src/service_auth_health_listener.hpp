#pragma once
// The service has no page: the authentication health and "session_expired" go to the desktop
// application subscribed to its socket, kept for later delivery when none is.

#include "auth/auth_health_listener.hpp"

namespace corvane::service_auth {

class ServiceAuthHealthListener final : public auth::AuthHealthListener {
 public:
  void forward_to_service_subscribers(std::string_view event, const nlohmann::json& payload) override;
};

}  // namespace corvane::service_auth
