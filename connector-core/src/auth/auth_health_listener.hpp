#pragma once
// Where the authentication health goes beyond the program's own page. The background service
// has no page: it hands "auth:health" and "session_expired" to the desktop application
// subscribed to its socket. The program hands one listener to its sign-in state when it
// builds it.
//
// Thread contract: called on the thread that observed the change (a command body, the refresh
// loop, a socket worker), never with a lock of the sign-in state held; must not block.

#include <memory>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corvane::auth {

class AuthHealthListener {
 public:
  virtual ~AuthHealthListener() = default;

  // Hands the event to the subscribed application, kept for later delivery when none is.
  virtual void forward_to_service_subscribers(std::string_view event, const nlohmann::json& payload) = 0;
};

// The application's listener, and the one tests use: nothing is forwarded.
class NoAuthHealthListener final : public AuthHealthListener {
 public:
  void forward_to_service_subscribers(std::string_view, const nlohmann::json&) override {}
};

inline std::shared_ptr<AuthHealthListener> no_auth_health_listener() { return std::make_shared<NoAuthHealthListener>(); }

}  // namespace corvane::auth
