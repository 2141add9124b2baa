#pragma once
// Publishing the authentication health to the web view as "auth:health", and the payload that
// tells the page that remote access is affected. The desktop application emits through the
// shell handle its setup registers; the background service has no page and hands the event to
// the application subscribed to its socket.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "auth/auth_health.hpp"

namespace corvane::events {
class EventSink;
}

namespace corvane::auth {

inline constexpr std::string_view kAuthHealthEvent = "auth:health";
// Its payload is `remote_access_revoked_payload`.
inline constexpr std::string_view kSessionExpiredEvent = "session_expired";

// What the background service installs at its start: the forward of an event to the desktop
// application subscribed to its socket (kept for later delivery when none is). Called on the
// publishing thread; must not block.
struct AuthHealthForward {
  std::function<void(std::string_view event, const nlohmann::json& payload)> to_service_subscribers;
};
void install_auth_health_forward(AuthHealthForward forward);
// Hands an event to the installed forward; nothing when none is installed.
void forward_to_service_subscribers(std::string_view event, const nlohmann::json& payload);

// Replaces the handle an older call stored; a poisoned lock drops it. Called once by the
// application's setup.
void register_auth_health_gui_handle(std::shared_ptr<events::EventSink> sink);
// The page handle registered above; none before the setup hook ran (and in the service).
std::shared_ptr<events::EventSink> registered_auth_health_gui_handle();

// A changed status reaches the page; nothing happens without a snapshot or for a degraded one.
// In the service (the process "service.lock" names) it is also forwarded to the subscribed
// application. Best effort: without a handle the event is dropped.
void publish_auth_health_if_changed(const std::optional<auth_health::AuthHealthSnapshot>& snapshot);

// A recovery observed and its healthy status published when it changed.
void record_auth_recovery_success();

// After every load of the web interface page: only a reauth_required status is sent again, so
// a reloaded page still asks for the new sign-in.
void reemit_auth_health_on_page_load(events::EventSink& sink);

// {"reason", "remote_access_affected": true, "trigger": "auth_family_revoked", "user_message"}.
nlohmann::json remote_access_revoked_payload(std::string_view reason);

}  // namespace corvane::auth
